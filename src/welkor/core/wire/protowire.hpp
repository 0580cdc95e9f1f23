// The protocol-buffer wire format at its lowest level: reading the fields of a serialized message
// (tags, varints, length-delimited payloads) with every length checked against the bytes at hand,
// and writing varints, tags and length-delimited fields. What a message's fields mean is the
// caller's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace welkor::core::wire {

enum Type : std::uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// One field as it stands in the data; positions are offsets into the reader's bytes.
struct Field {
    std::uint32_t number = 0, type = 0;
    std::uint64_t value = 0;      // a varint field's value
    std::size_t start = 0;        // the tag
    std::size_t value_begin = 0;  // the payload (after the length, for length-delimited fields)
    std::size_t end = 0;
};

// Reads the fields between two offsets of a buffer. Malformed bytes (a truncated or overlong
// varint, a length or fixed-size value past the end, field number 0 or above 2^29 - 1, a group
// or unknown wire type) end the walk: `next` returns false with `failed()` set, and the reader
// never looks past its end.
class Reader {
  public:
    Reader(const unsigned char* data, std::size_t begin, std::size_t end) : d_(data), pos_(begin), end_(end) {}
    explicit Reader(std::string_view s) : Reader(reinterpret_cast<const unsigned char*>(s.data()), 0, s.size()) {}

    bool done() const { return pos_ >= end_; }
    bool failed() const { return failed_; }

    // The next field; false at the end or on malformed bytes.
    bool next(Field& f) {
        if (done()) return false;
        f.start = pos_;
        std::uint64_t tag;
        if (!varint(tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) return fail();
        f.number = static_cast<std::uint32_t>(tag >> 3);
        f.type = static_cast<std::uint32_t>(tag & 7);
        f.value = 0;
        switch (f.type) {
            case kVarint:
                if (!varint(f.value)) return fail();
                break;
            case kFixed64:
                if (!skip(8)) return fail();
                break;
            case kFixed32:
                if (!skip(4)) return fail();
                break;
            case kBytes: {
                std::uint64_t n;
                if (!varint(n) || !skip(n)) return fail();
                f.value_begin = pos_ - static_cast<std::size_t>(n);
                break;
            }
            default: return fail();  // groups: not used by ONNX
        }
        if (f.type != kBytes) f.value_begin = pos_;
        f.end = pos_;
        return true;
    }

    // The payload of a field this reader returned.
    std::string_view payload(const Field& f) const {
        return {reinterpret_cast<const char*>(d_ + f.value_begin), f.end - f.value_begin};
    }

  private:
    bool varint(std::uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64 && pos_ < end_; shift += 7) {
            unsigned char b = d_[pos_++];
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    bool skip(std::uint64_t n) {
        if (n > end_ - pos_) return false;
        pos_ += static_cast<std::size_t>(n);
        return true;
    }
    bool fail() {
        failed_ = true;
        pos_ = end_;
        return false;
    }

    const unsigned char* d_;
    std::size_t pos_, end_;
    bool failed_ = false;
};

inline std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) v >>= 7, ++n;
    return n;
}

inline void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) out.push_back(static_cast<char>((v & 0x7f) | 0x80)), v >>= 7;
    out.push_back(static_cast<char>(v));
}

inline std::uint64_t tag(std::uint32_t number, Type type) { return (static_cast<std::uint64_t>(number) << 3) | type; }

// The tag and length that open a length-delimited field.
inline void put_head(std::string& out, std::uint32_t number, std::size_t length) {
    put_varint(out, tag(number, kBytes));
    put_varint(out, length);
}

// The encoded size of a length-delimited field with a payload of `length` bytes.
inline std::size_t field_size(std::uint32_t number, std::size_t length) {
    return varint_size(tag(number, kBytes)) + varint_size(length) + length;
}

// A message built field by field.
class Writer {
  public:
    void bytes(std::uint32_t number, std::string_view s) {
        put_head(out_, number, s.size());
        out_.append(s);
    }
    void int_field(std::uint32_t number, std::int64_t v) {
        put_varint(out_, tag(number, kVarint));
        put_varint(out_, static_cast<std::uint64_t>(v));
    }
    const std::string& str() const { return out_; }

  private:
    std::string out_;
};

}  // namespace welkor::core::wire
