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

}  // namespace

int ParseWholeInt(const std::string& text) {
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used, 10);
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi");
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("stoi");
    }
    if (!OnlySpaceFrom(text, used)) throw std::invalid_argument("stoi");
    return value;
}

double ParseWholeDouble(const std::string& text) {
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stod");
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("stod");
    }
    if (!OnlySpaceFrom(text, used)) throw std::invalid_argument("stod");
    return value;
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
