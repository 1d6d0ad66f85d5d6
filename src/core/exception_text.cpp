/*
 * Turns the exception being handled into text by rethrowing it and catching it by type.
 */
#include "core/exception_text.h"

#include <exception>
#include <new>

namespace tessary {

std::string exception_text() {
    try {
        // bad_alloc must be caught before std::exception, its base.
        throw;
    } catch (const std::bad_alloc&) {
        return std::string(kOutOfMemoryText);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "non-string panic payload";
    }
}

}  // namespace tessary
