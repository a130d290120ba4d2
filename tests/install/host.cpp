// A host built out of tree against an installed ostrelrt: the headers compile, the library
// links and loads, its exceptions are caught by type, and the interface version in Options is
// the library's own.
#include <ostrelrt/ostrelrt.h>

#include <iostream>
#include <stdexcept>

int main() {
    Options options;
    if (options.apiVersionMajor != OSTRELRT_VERSION_MAJOR || options.apiVersionMinor != OSTRELRT_VERSION_MINOR) {
        std::cerr << "Options does not default to the library's version " << OSTRELRT_VERSION_STRING << "\n";
        return 1;
    }
    options.modelDir = "no-such-model-directory";
    try {
        ostrel_client_Model_destroyImpl(ostrel_client_Model_createImpl(&options, sizeof options));
    } catch (const std::invalid_argument& e) {
        std::cout << "ostrelrt " << OSTRELRT_VERSION_STRING << " refuses a missing model directory: " << e.what()
                  << "\n";
        return 0;
    }
    std::cerr << "a model instance was made on a missing model directory\n";
    return 1;
}
