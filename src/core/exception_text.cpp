#include "core/exception_text.h"

#include <exception>
#include <new>

namespace tessary {

std::string exception_text() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return "記憶體不足（配置失敗）";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "non-string panic payload";
    }
}

}  // namespace tessary
