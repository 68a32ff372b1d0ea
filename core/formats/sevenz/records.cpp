/*
 * Turns the layer's failure classes into CoreErrors and tells whether a folder's coders include a
 * given method.
 */
#include "core/formats/sevenz/records.h"

#include <algorithm>

namespace varlo::sevenz {

// Only unsupported_method, unsupported_feature and other carry `text` into the message; for the
// remaining codes it is dropped.
CoreError map_7z_error(const SevenZipError& error) {
    using Code = SevenZipError::Code;
    switch (error.code) {
        case Code::bad_signature:
            return CoreError::unsupported("to nie jest archiwum 7z");
        case Code::crc_mismatch:
            return CoreError::corrupted("7z: suma CRC się nie zgadza");
        case Code::unsupported_method:
            return CoreError::unsupported("7z: metoda kompresji " + error.text);
        case Code::memory_limit:
            return CoreError::limit("7z: archiwum wymaga zbyt dużo pamięci do rozpakowania");
        case Code::password_required:
            return CoreError::password_required();
        case Code::unsupported_feature:
            return CoreError::unsupported("7z: " + error.text);
        case Code::wrong_password:
            return CoreError::wrong_password();
        // Leaves the switch for the final return, which also catches a value outside the enum, so
        // every path returns an error.
        case Code::other:
            break;
    }
    return CoreError::corrupted("7z: " + error.text);
}

// Compares whole method ids at any position among the coders; a folder without coders gives false.
bool Folder::uses(std::uint64_t m) const {
    return std::any_of(coders.begin(), coders.end(), [m](const Coder& c) { return c.method == m; });
}

}  // namespace varlo::sevenz
