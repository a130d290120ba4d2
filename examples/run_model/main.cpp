// ostrel_run_model <model dir> [options]
//
// A host program for any model directory: reads the shapes and types of the model's tensors
// from its metadata, creates a model instance through the runtime's exported interface, calls
// it from T threads at once (K untimed calls, then N timed ones per thread and road), and
// prints every output's summary (or writes it to a raw file) and the calls' latency
// percentiles and rate. The sample models' outputs are also checked value by value against
// the host's own result. Errors, refusals and failed calls go to standard error.
//
// Exit status: 0 when every call succeeded (and matched); 1 when one failed or differed, or
// the model could not be read or made; 2 for a command line that cannot be used with the
// model (checked before the instance is made: options, input files, --input and --output
// indices); 3 when a road named with --call does not apply to the model (the others ran and
// succeeded), or none does; 77 when the runtime refuses this processor.

#include <iostream>
#include <string>
#include <vector>

#include "arguments.h"
#include "host_program.h"

int main(int argc, char** argv) {
    using namespace ostrel_host;
    Arguments args;
    try {
        args = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const ArgumentError& e) {
        std::cerr << "ostrel_run_model: " << e.what() << "\n" << usageText();
        return kUsageError;
    }
    if (args.help) {
        std::cout << usageText();
        return 0;
    }
    return runHostProgram(args, std::cout, std::cerr);
}
