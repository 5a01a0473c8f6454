#include "kestrix/reg.hpp"

namespace kestrix {

Result<std::uint32_t> RegisterAccess::read(std::uint16_t address) {
    KESTRIX_TRY_ASSIGN(auto values, read_many(address, 1));
    return values.at(0);
}

Result<std::uint32_t> RegisterAccess::write(std::uint16_t address, std::uint32_t value) {
    const RegEntry entry{address, value};
    KESTRIX_TRY_ASSIGN(auto values, write_many(std::span<const RegEntry>(&entry, 1)));
    return values.at(0);
}

}  // namespace kestrix
