// The receive side of the ip232 link, apart from the socket: in the modem's byte stream 0xFF 0xFF
// is a data 0xFF and 0xFF followed by a bitmask reports the modem's lines (bit 0 DCD, bit 1 RI).
#pragma once

#include <cstdint>
#include <vector>

namespace kit::ip232 {

class Decoder {
public:
    // Takes one byte: data goes to `data`, a line report updates dcd(). False when a line
    // report has bits the protocol does not define (the stream is garbled).
    bool take(std::uint8_t b, std::vector<std::uint8_t>& data);
    bool dcd() const { return dcd_; }
    // True after a 0xFF whose second byte has not come yet.
    bool partial() const { return escape_; }

private:
    bool escape_ = false;
    bool dcd_ = false;
};

}  // namespace kit::ip232
