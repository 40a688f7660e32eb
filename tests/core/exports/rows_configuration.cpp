// Configuration, pixel mask, flash, build revisions and AXI.
#include <array>
#include <vector>

#include "export_rows.hpp"
#include "vexo/axi.h"
#include "vexo/buildrev.h"
#include "vexo/configuration.h"
#include "vexo/flash.h"

namespace exports_test {
namespace {

using namespace vexo_sdkcpp;

// What the matrix result function received, for the row's check.
struct MatrixResult {
    std::vector<int> values;
    void* user_data = nullptr;
    int calls = 0;
};
MatrixResult g_matrix;
int g_matrix_user_data = 0;

void OnMatrix(const int* values, unsigned long long count, void* user_data) {
    g_matrix.values.assign(values, values + count);
    g_matrix.user_data = user_data;
    ++g_matrix.calls;
}

using Bytes8 = std::array<uint8_t, 8>;

Row FlashLayout(const char* function, int (*f)(vexo_ctx_t*, const char*, int, int*), const char* out, const char* op) {
    return Row{.function = function,
               .pointers = {"flash_id_", out},
               .remove = Unsupported<IFlashManager>(),
               .arrange = [op = std::string(op)](kit::Script& s) { s.Returns(op, 128); },
               .call = OnContext([f](vexo_ctx_t* c, Args& a) { return Apply(f, std::tuple{c, a.Text("name-1"), 1, a.Out<int>()}); }),
               .calls = {"GetFlashRegions(\"name-1\")", std::string(op) + "(1)"},
               .verify = [](const Args& a) { EXPECT_EQ(a.Get<int>(1), 128); }};
}

}  // namespace

#define FN(f) #f, f

std::vector<Row> ConfigurationRows() {
    return {
        Row{.function = "vexo_load_configuration",
            .pointers = {"conf_type_", "content_"},
            .remove = Unsupported<IConfigurationManager>(),
            .arrange = [](kit::Script&) {},
            .call = OnContext([](vexo_ctx_t* c, Args& a) {
                return Apply(vexo_load_configuration, std::tuple{c, a.Text("xml"), a.Text("<Config/>")});
            }),
            .calls = {"LoadConfigurationContent(\"xml\", \"<Config/>\")"},
            .verify = [](const Args&) {}},
        Row{.function = "vexo_load_configuration_matrix",
            .pointers = {"conf_matrix_", "func"},
            .remove = Unsupported<IConfigurationManager>(),
            .arrange = [](kit::Script& s) {
                g_matrix = MatrixResult{};
                s.Returns("LoadConfigurationMatrix:values", std::vector<int>{3, 1, 4, 1, 5});
            },
            .call = OnContext([](vexo_ctx_t* c, Args& a) {
                return Apply(vexo_load_configuration_matrix, std::tuple{c, a.Text("matrix-bytes"), 12, a.Fn(&OnMatrix), &g_matrix_user_data});
            }),
            .calls = {"LoadConfigurationMatrix(\"matrix-bytes\", 12)"},
            .verify = [](const Args&) {
                EXPECT_EQ(g_matrix.calls, 1);
                EXPECT_EQ(g_matrix.values, (std::vector<int>{3, 1, 4, 1, 5}));
                EXPECT_EQ(g_matrix.user_data, &g_matrix_user_data);
            }},
        Row{.function = "vexo_get_pixel_mask_size",
            .pointers = {"mask_size_"},
            .remove = Unsupported<IConfigurationManager>(),
            .arrange = [](kit::Script& s) {
                s.Returns("GetPixelMaskSize", std::pair<std::size_t, std::size_t>(256, 512));
            },
            .call = OnContext([](vexo_ctx_t* c, Args& a) { return vexo_get_pixel_mask_size(c, a.Out<pixel_mask_size>()); }),
            .calls = {"GetPixelMaskSize()"},
            .verify = [](const Args& a) {
                EXPECT_EQ(a.Get<pixel_mask_size>(0).width, 256u);
                EXPECT_EQ(a.Get<pixel_mask_size>(0).height, 512u);
            }},
        Row{.function = "vexo_get_pixel_mask",
            .pointers = {"pixel_mask_", "length_"},
            .remove = Unsupported<IConfigurationManager>(),
            .arrange = [](kit::Script& s) { s.Returns("GetPixelMask", std::vector<uint8_t>{0, 1, 0, 1, 1}); },
            .call = OnContext([](vexo_ctx_t* c, Args& a) {
                uint8_t* bytes = a.Buffer(8);
                return Apply(vexo_get_pixel_mask, std::tuple{c, a.InOut(pixel_mask{bytes, 8}), a.Out<size_t>()});
            }),
            .calls = {"GetPixelMask()"},
            .verify = [](const Args& a) {
                EXPECT_EQ(a.Get<size_t>(1), 5u);
                const std::vector<uint8_t> s(3, Args::kSentinel);
                EXPECT_EQ(a.BufferBytes(0), (std::vector<uint8_t>{0, 1, 0, 1, 1, s[0], s[1], s[2]}))
                    << "exactly the mask's bytes are copied";
            }},
        Row{.function = "vexo_set_pixel_mask",
            .pointers = {"pixel_mask_"},
            .remove = Unsupported<IConfigurationManager>(),
            .arrange = [](kit::Script&) {},
            .call = OnContext([](vexo_ctx_t* c, Args& a) {
                uint8_t* bytes = a.Buffer(6);
                return vexo_set_pixel_mask(c, a.InOut(pixel_mask{bytes, 6}));
            }),
            .calls = {"SetPixelMask([6 items])"},
            .verify = [](const Args&) {}},

        CountRow<IFlashManager>(FN(vexo_flash_count), "GetFlashCount"),
        IdRow<IFlashManager>(FN(vexo_flash_id), "flash_id_", "GetFlashId"),
        TextOfRow<IFlashManager>(FN(vexo_flash_part_nr), "flash_id_", "order_part_nr_", "GetFlashOrderPartNr"),
        Row{.function = "vexo_flash_regions",
            .pointers = {"flash_id_", "region_count_"},
            .remove = Unsupported<IFlashManager>(),
            .arrange = [](kit::Script& s) { s.Returns("GetRegionCount", 2); },
            .call = OnContext([](vexo_ctx_t* c, Args& a) { return Apply(vexo_flash_regions, std::tuple{c, a.Text("name-1"), a.Out<int>()}); }),
            .calls = {"GetFlashRegions(\"name-1\")", "GetRegionCount()"},
            .verify = [](const Args& a) { EXPECT_EQ(a.Get<int>(1), 2); }},
        FlashLayout(FN(vexo_flash_sector_count), "sector_count_", "GetSectorCount"),
        FlashLayout(FN(vexo_flash_sector_size), "sector_size_", "GetSectorSize"),
        Row{.function = "vexo_flash_sector_address_range",
            .pointers = {"flash_id_", "starting_address_", "ending_address_"},
            .remove = Unsupported<IFlashManager>(),
            .arrange = [](kit::Script& s) {
                s.Returns("GetSectorAddressRange", std::pair<uint32_t, uint32_t>(384, 511));
            },
            .call = OnContext([](vexo_ctx_t* c, Args& a) {
                return Apply(vexo_flash_sector_address_range, std::tuple{c, a.Text("name-1"), 3, a.Out<uint32_t>(), a.Out<uint32_t>()});
            }),
            .calls = {"GetFlashRegions(\"name-1\")", "GetSectorAddressRange(3)"},
            .verify = [](const Args& a) {
                EXPECT_EQ(a.Get<uint32_t>(1), 384u);
                EXPECT_EQ(a.Get<uint32_t>(2), 511u);
            }},
        Row{.function = "vexo_flash_read",
            .pointers = {"flash_id_", "data_ptr_", "data_length_"},
            .remove = Unsupported<IFlashManager>(),
            .arrange = [](kit::Script& s) {
                s.Returns("ReadMemory", std::size_t{6});
                s.Returns("ReadMemory:data", std::vector<uint8_t>{9, 8, 7, 6, 5, 4});
            },
            .call = OnContext([](vexo_ctx_t* c, Args& a) {
                return Apply(vexo_flash_read, std::tuple{c, a.Text("name-1"), 4096, a.Out<Bytes8>(), a.InOut<size_t>(8)});
            }),
            .calls = {"GetFlashMemoryReader(\"name-1\")", "ReadMemory(4096, ptr, 8)"},
            .verify = [](const Args& a) {
                EXPECT_EQ(a.Get<size_t>(2), 6u) << "the count the driver reports replaces the one asked for";
                const Bytes8 data = a.Get<Bytes8>(1);
                EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 6), (std::vector<uint8_t>{9, 8, 7, 6, 5, 4}));
            }},
        Row{.function = "vexo_flash_program",
            .pointers = {"flash_id_", "data_ptr_", "data_length_"},
            .remove = Unsupported<IFlashManager>(),
            .arrange = [](kit::Script& s) { s.Returns("ProgramMemory", std::size_t{5}); },
            .call = OnContext([](vexo_ctx_t* c, Args& a) {
                return Apply(vexo_flash_program, std::tuple{c, a.Text("name-1"), 256, a.Out<Bytes8>(), a.InOut<size_t>(8)});
            }),
            .calls = {"GetFlashMemoryProgrammer(\"name-1\")", "ProgramMemory(256, ptr, 8)"},
            .verify = [](const Args& a) { EXPECT_EQ(a.Get<size_t>(2), 5u); }},

        CountRow<IBuildRevManager>(FN(vexo_build_rev_count), "GetBuildRevCount"),
        IdRow<IBuildRevManager>(FN(vexo_build_rev_id), "buildrev_id_", "GetBuildRevId"),
        TextOfRow<IBuildRevManager>(FN(vexo_build_rev_string), "buildrev_id_", "buildrev_string_", "GetBuildRevString"),

        Row{.function = "vexo_axi_read",
            .pointers = {"data_"},
            .remove = Unsupported<IAxiTransfer>(),
            .arrange = [](kit::Script& s) {
                s.Returns("AxiReadTransaction", 0);
                s.Returns("AxiReadTransaction:value", uint32_t{0xCAFEF00D});
            },
            .call = OnContext([](vexo_ctx_t* c, Args& a) { return vexo_axi_read(c, 0x1000, a.Out<uint32_t>()); }),
            .calls = {"AxiReadTransaction(4096)"},
            .verify = [](const Args& a) { EXPECT_EQ(a.Get<uint32_t>(0), 0xCAFEF00Du); },
            .success_code = 100},
        Row{.function = "vexo_axi_write",
            .remove = Unsupported<IAxiTransfer>(),
            .arrange = [](kit::Script& s) { s.Returns("AxiWriteTransaction", 0); },
            .call = OnContext([](vexo_ctx_t* c, Args&) { return vexo_axi_write(c, 0x1000, 0xCAFEF00D); }),
            .calls = {"AxiWriteTransaction(4096, 3405705229)"},
            .verify = [](const Args&) {},
            .success_code = 100},
    };
}

}  // namespace exports_test
