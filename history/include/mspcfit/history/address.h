// The authority of a service address as the installation names it: a host
// alone gets the service's fixed port, one that names its own port keeps it.
// No client code: mspcmon._core links it (the request checker's rule).
#ifndef MSPCFIT_HISTORY_ADDRESS_H
#define MSPCFIT_HISTORY_ADDRESS_H

#include <string>
#include <string_view>

namespace mspcfit::history {

// The port of the history service, for an address that names none.
inline constexpr std::string_view kServicePort = "9000";

// True when `address` ends in ":" and a port of decimal digits after a host
// that holds no ":" of its own ("plant-db:8080", "10.1.2.3:8080") or after a
// bracketed IPv6 literal ("[::1]:8080"). A bare IPv6 literal carries no port.
bool carries_port(std::string_view address);

// `address` as it is when it carries a port, else `address` + ":" + `port`.
std::string with_default_port(std::string_view address, std::string_view port);

}  // namespace mspcfit::history

#endif  // MSPCFIT_HISTORY_ADDRESS_H
