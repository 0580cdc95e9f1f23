// welkor.engine: an object's description as the dump holds it: JSON text in which big values
// (long strings, picture bytes) stand as raw data, encoded only when the writer thread writes
// the file. Describing a 10 MB text then costs a copy, not the escaping of 30 MB of JSON.
// Nothing here touches Python.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace welkor::engine {

// How a big value goes into the JSON text.
enum class Encoding : char {
    json = 'j',   // UTF-8 text as the content of a JSON string (as json.dumps writes it)
    text = 't',   // UTF-8 text escaped as protobuf's text format escapes bytes, inside a JSON string
    text_utf8 = 'u',  // ... as it escapes text (non-ASCII characters left as they are)
    base64 = 'b'  // bytes in base64, inside a JSON string
};

struct Piece {
    std::string text;                         // written as it stands
    std::shared_ptr<const std::string> data;  // then this value, encoded (when set)
    Encoding encoding = Encoding::json;
};

using Description = std::vector<Piece>;
using Shown = std::shared_ptr<const Description>;

inline Shown plain(std::string text) {
    return std::make_shared<const Description>(Description{Piece{std::move(text), nullptr, Encoding::json}});
}

namespace detail {

inline void hex4(std::string& out, unsigned v) {
    static const char* digits = "0123456789abcdef";
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += digits[(v >> s) & 15];
}

// One character of a JSON string with only ASCII in it (json.dumps' ensure_ascii).
inline void json_char(std::string& out, std::uint32_t c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
        out += static_cast<char>(c);
    } else if (c < 0x10000) {
        hex4(out, c);
    } else {
        c -= 0x10000;
        hex4(out, 0xd800 | (c >> 10));
        hex4(out, 0xdc00 | (c & 0x3ff));
    }
}

// UTF-8 text (valid: it comes from a Python str) as JSON string content.
inline void json(std::string& out, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
        std::uint32_t c = p[i];
        int more = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
        if (more) c &= (0x3f >> more);
        if (i + more >= n) more = static_cast<int>(n - i - 1);  // never past the end
        for (int k = 1; k <= more; ++k) c = (c << 6) | (p[i + k] & 0x3f);
        json_char(out, c);
        i += 1 + more;
    }
}

// One byte escaped as protobuf's text format writes it in a string (printable ASCII as it is,
// \t \n \r \" \' \\, the rest as three octal digits), then as JSON string content.
inline void text_byte(std::string& out, unsigned char b) {
    switch (b) {
        case '\t': out += "\\\\t"; return;
        case '\n': out += "\\\\n"; return;
        case '\r': out += "\\\\r"; return;
        case '"': out += "\\\\\\\""; return;  // \" in the text, each character escaped for JSON
        case '\'': out += "\\\\'"; return;
        case '\\': out += "\\\\\\\\"; return;
        default: break;
    }
    if (b >= 0x20 && b < 0x7f) {
        out += static_cast<char>(b);
    } else {
        out += "\\\\";
        out += static_cast<char>('0' + (b >> 6));
        out += static_cast<char>('0' + ((b >> 3) & 7));
        out += static_cast<char>('0' + (b & 7));
    }
}

// UTF-8 text as the text format writes a string field: every byte escaped (`text`), or ASCII
// escaped and other characters kept (`text_utf8`, then \uXXXX in JSON).
inline void text(std::string& out, const unsigned char* p, std::size_t n, bool utf8) {
    for (std::size_t i = 0; i < n;) {
        if (!utf8 || p[i] < 0x80) {
            text_byte(out, p[i++]);
            continue;
        }
        std::uint32_t c = p[i];
        int more = c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
        c &= (0x3f >> more);
        if (i + more >= n) more = static_cast<int>(n - i - 1);
        for (int k = 1; k <= more; ++k) c = (c << 6) | (p[i + k] & 0x3f);
        json_char(out, c);
        i += 1 + more;
    }
}

inline void base64(std::string& out, const unsigned char* p, std::size_t n) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += a[v >> 18], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += a[v & 63];
    }
    if (n - i == 1) {
        std::uint32_t v = std::uint32_t(p[i]) << 16;
        out += a[v >> 18], out += a[(v >> 12) & 63], out += "==";
    } else if (n - i == 2) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
        out += a[v >> 18], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += '=';
    }
}

}  // namespace detail

// Writes a description through `sink(const std::string&)`, encoding big values a block at a time.
template <class Sink>
void write_description(const Description& d, Sink&& sink) {
    constexpr std::size_t kBlock = 3 << 16;  // input bytes per encoded block (a multiple of 3)
    std::string buf;
    for (const Piece& piece : d) {
        sink(piece.text);
        if (!piece.data) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(piece.data->data());
        std::size_t n = piece.data->size();
        for (std::size_t at = 0; at < n;) {
            std::size_t len = std::min(kBlock, n - at);
            if (piece.encoding != Encoding::base64)  // a block ends on a character boundary
                while (at + len < n && (p[at + len] & 0xc0) == 0x80) ++len;
            buf.clear();
            switch (piece.encoding) {
                case Encoding::json: detail::json(buf, p + at, len); break;
                case Encoding::text: detail::text(buf, p + at, len, false); break;
                case Encoding::text_utf8: detail::text(buf, p + at, len, true); break;
                case Encoding::base64: detail::base64(buf, p + at, len); break;
            }
            sink(buf);
            at += len;
        }
    }
}

inline std::string render(const Description& d) {
    std::string out;
    write_description(d, [&](const std::string& s) { out += s; });
    return out;
}

}  // namespace welkor::engine
