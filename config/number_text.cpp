#include "number_text.hpp"

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace vexo_config::detail {
namespace {

bool OnlySpaceFrom(const std::string& text, std::size_t pos) {
    for (; pos < text.size(); ++pos) {
        if (!IsSpace(text[pos])) return false;
    }
    return true;
}

// `parse` is a std::sto* function; the whole text (but trailing white space) must be the
// number. Failures carry only `name`, as the std::sto* functions' own do.
template <class Parse>
auto ParseWhole(const std::string& text, const char* name, Parse&& parse) {
    std::size_t used = 0;
    decltype(parse(text, &used)) value{};
    try {
        value = parse(text, &used);
    } catch (const std::out_of_range&) {
        throw std::out_of_range(name);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(name);
    }
    if (!OnlySpaceFrom(text, used)) throw std::invalid_argument(name);
    return value;
}

}  // namespace

int ParseWholeInt(const std::string& text) {
    return ParseWhole(text, "stoi", [](const std::string& t, std::size_t* used) { return std::stoi(t, used, 10); });
}

double ParseWholeDouble(const std::string& text) {
    return ParseWhole(text, "stod", [](const std::string& t, std::size_t* used) { return std::stod(t, used); });
}

int ParseIntToken(std::string_view token) {
    const char* first = token.data();
    const char* const last = first + token.size();
    // std::from_chars takes "-" but not "+"; std::stoi takes either, once.
    if (first != last && *first == '+') {
        ++first;
        if (first == last || *first == '-') throw std::invalid_argument("stoi");
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(first, last, value, 10);
    if (ec == std::errc::result_out_of_range) throw std::out_of_range("stoi");
    if (ec != std::errc() || end != last) throw std::invalid_argument("stoi");
    return value;
}

}  // namespace vexo_config::detail
