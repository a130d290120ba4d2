#pragma once

// One instruction record of an instruction buffer: a two-word header (operation code, then
// the serialized size in bytes) followed by the operation's payload.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ostrelrt {

class instr_base {
public:
    virtual ~instr_base();
    instr_base(const instr_base&) = delete;
    instr_base& operator=(const instr_base&) = delete;

    // Writes size() bytes to `destination`. The base copies its own block, which serves
    // records that keep header and payload together; others override.
    virtual void serialize(uint8_t* destination) const;
    // The serialized size in bytes, header included.
    virtual uint32_t size() const;
    virtual std::string name() const = 0;

protected:
    // `block` holds `blockBytes` bytes starting with the two header words.
    instr_base(std::unique_ptr<uint32_t[]> block, std::size_t blockBytes);

    std::unique_ptr<uint32_t[]> header_;

private:
    std::size_t block_bytes_;
};

}  // namespace ostrelrt
