#include "mspcfit/history/address.h"

#include <algorithm>

namespace mspcfit::history {

bool carries_port(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view port = address.substr(colon + 1);
    const std::string_view host = address.substr(0, colon);
    const bool digits = !port.empty() && std::all_of(port.begin(), port.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return false;
    if (host.front() == '[') return host.back() == ']';
    return host.find(':') == std::string_view::npos;
}

std::string with_default_port(std::string_view address, std::string_view port) {
    std::string out(address);
    if (!carries_port(address)) {
        out += ':';
        out += port;
    }
    return out;
}

}  // namespace mspcfit::history
