// Placeholder until the network backends land: they report that they are not built.
#include "backend.hpp"

namespace kit {

OpenResult open_rfc2217_backend(const std::string& rest) {
    OpenResult r;
    r.code = 4;
    r.reason = "rfc2217://" + rest + ": network ports are not supported by this build";
    return r;
}

OpenResult open_ip232_backend(const std::string& rest) {
    OpenResult r;
    r.code = 4;
    r.reason = "ip232://" + rest + ": network ports are not supported by this build";
    return r;
}

}  // namespace kit
