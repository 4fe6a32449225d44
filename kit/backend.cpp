/*
 * Picks the opener for a device string: text without "://" goes to the termios backend, and a
 * prefix selects a built-in network opener or a registered factory.
 */
#include "backend.hpp"

#include <map>

namespace kit {
namespace {

std::map<std::string, BackendFactory>& schemes() {
    // Constructed on first use, so a static initialiser elsewhere can register a scheme safely.
    static std::map<std::string, BackendFactory> m;
    return m;
}

}  // namespace

void register_backend_scheme(const std::string& scheme, BackendFactory factory) {
    // A repeated scheme replaces the earlier factory.
    schemes()[scheme] = std::move(factory);
}

OpenResult open_backend(const std::string& device) {
    auto sep = device.find("://");
    if (sep == std::string::npos) return open_tty_backend(device);
    std::string scheme = device.substr(0, sep);
    std::string rest = device.substr(sep + 3);
    // Built-in names are matched first, so a factory registered under either is never reached.
    if (scheme == "rfc2217") return open_rfc2217_backend(rest);
    if (scheme == "ip232") return open_ip232_backend(rest);
    auto it = schemes().find(scheme);
    if (it != schemes().end()) return it->second(rest);
    OpenResult r;
    r.code = 4;
    r.reason = "unknown device kind \"" + scheme + "://\" (use a device path, rfc2217://host:port or ip232://host:port)";
    return r;
}

}  // namespace kit
