/*
 * Builds the host buffers for one road through a model instance, makes the call on them and turns
 * a thrown exception into text. makeCallTensors asks roadRefusal first and picks a builder only on
 * an empty answer, because the builders index tensor 0 without a check of their own. callOnce
 * switches on the kind again, so it needs tensors built for that same kind. The arguments it
 * passes point into the CallTensors buffers, which must therefore outlive the call.
 */
#include "model_runs.h"

namespace ostrel_host {

using ostrelrt::client::ImplBase;

namespace {

// Works on its own copy, so the metadata keeps its unscaled shape. The shape needs at least one
// dimension: {1, 8, 8, 3} with batch 4 becomes {4, 8, 8, 3}.
std::vector<uint64_t> batched(std::vector<uint64_t> shape, uint32_t batch) {
    shape[0] *= batch;
    return shape;
}

CallTensors tensorsCall(const ModelMetadata& model, uint32_t batch) {
    // Input 0 chooses the path for the whole call, and the path the element type of every tensor.
    const std::string dtype = model.inputs[0].dtype == "int8" ? "int8" : "fp32";
    CallTensors call;
    for (const TensorSpec& spec : model.inputs) call.inputs.emplace_back(spec.name, dtype, batched(spec.shape, batch));
    for (const TensorSpec& spec : model.outputs)
        call.outputs.emplace_back(spec.name, dtype, batched(spec.shape, batch));
    return call;
}

// No batch reaches this road: input shapes are used as the metadata states them, and the number of
// outputs follows outputShapes(), not the metadata.
CallTensors modelCall(ImplBase& instance, const ModelMetadata& model) {
    const std::vector<std::vector<uint64_t>> shapes = instance.outputShapes();
    CallTensors call;
    for (const TensorSpec& spec : model.inputs) call.inputs.emplace_back(spec.name, spec.dtype, spec.shape);
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        // The model library knows its shapes; the last partition's metadata knows the types.
        const bool described = i < model.modelOutputs.size();
        // An output beyond the described ones still gets a buffer: with three shapes and two
        // described outputs, the third is named "output2" and typed fp32.
        call.outputs.emplace_back(described ? model.modelOutputs[i].name : "output" + std::to_string(i),
                                  described ? model.modelOutputs[i].dtype : "fp32", shapes[i]);
    }
    return call;
}

// Fixing "fp32" and index 0 is right only because roadRefusal has established one fp32 tensor on
// each side. The output comes from modelOutputs, the list checked there, not from outputs.
CallTensors batchedCall(const ModelMetadata& model, uint32_t batch) {
    CallTensors call;
    call.inputs.emplace_back(model.inputs[0].name, "fp32", batched(model.inputs[0].shape, batch));
    call.outputs.emplace_back(model.modelOutputs[0].name, "fp32", batched(model.modelOutputs[0].shape, batch));
    return call;
}

// The index is the position within the tensor's own list, so inputs and outputs both count from 0.
ostrelrt::client::TensorArg tensorArg(HostTensor& tensor, std::size_t index) {
    ostrelrt::client::TensorArg arg;
    arg.data = tensor.data();
    arg.name = tensor.name();
    arg.index = static_cast<int32_t>(index);
    arg.dtype = tensor.dtype();
    arg.shape = tensor.shape();
    return arg;
}

// Arg has to be named at the call, since it appears only in the result; Make is deduced. Order is
// kept, so argument i describes tensor i.
template <class Arg, class Make>
std::vector<Arg> argsOf(std::vector<HostTensor>& tensors, Make make) {
    std::vector<Arg> args;
    for (std::size_t i = 0; i < tensors.size(); ++i) args.push_back(make(tensors[i], i));
    return args;
}

}  // namespace

std::string roadRefusal(RunKind kind, const ModelMetadata& model) {
    switch (kind) {
        case RunKind::Tensors:
            if (model.inputs.empty() || model.outputs.empty())
                return "runTensors needs at least one input and one output in " + model.metadataPath;
            return {};
        case RunKind::Model:
            if (!model.hasModelLibrary) return "runModelNew needs the model library, which is not bound";
            return {};
        case RunKind::Batched:
            if (!model.hasModelLibrary) return "runBatched needs the model library, which is not bound";
            // The size tests come first so that short-circuiting keeps [0] from being read on an
            // empty list.
            if (model.inputs.size() != 1 || model.modelOutputs.size() != 1 || model.inputs[0].dtype != "fp32" ||
                model.modelOutputs[0].dtype != "fp32")
                return "runBatched takes one fp32 input and one fp32 output";
            return {};
    }
    // Non-empty on purpose: an empty string would tell makeCallTensors that the road can be taken.
    return "unknown road";
}

CallTensors makeCallTensors(ImplBase& instance, const ModelMetadata& model, RunKind kind, uint32_t batch) {
    const std::string refusal = roadRefusal(kind, model);
    if (!refusal.empty()) throw RoadNotApplicable(refusal);
    switch (kind) {
        case RunKind::Tensors:
            return tensorsCall(model, batch);
        case RunKind::Model:
            return modelCall(instance, model);
        case RunKind::Batched:
            return batchedCall(model, batch);
    }
    // A kind without a case was already refused above; this throw closes the path that would
    // otherwise end without a return value.
    throw RoadNotApplicable("unknown road");
}

void callOnce(ImplBase& instance, RunKind kind, CallTensors& call) {
    using ostrelrt::client::ModelArg;
    using ostrelrt::client::TensorArg;
    // Ignores the index, but must accept it because argsOf passes one to every maker.
    const auto modelArg = [](HostTensor& t, std::size_t) { return ModelArg{t.data(), t.shape()}; };
    switch (kind) {
        case RunKind::Tensors:
            instance.runTensors(argsOf<TensorArg>(call.inputs, tensorArg), argsOf<TensorArg>(call.outputs, tensorArg),
                                {});
            return;
        case RunKind::Model:
            instance.runModelNew(argsOf<ModelArg>(call.inputs, modelArg), argsOf<ModelArg>(call.outputs, modelArg));
            return;
        case RunKind::Batched:
            instance.runBatched(call.inputs[0].data(), call.inputs[0].shape(), call.outputs[0].data(),
                                call.outputs[0].shape());
            return;
    }
}

// Needs a non-null pointer, as rethrowing a null one is undefined. Handlers are tried from top to
// bottom, so a derived class must stay above its base: with std::exception first, an
// std::invalid_argument would lose its own name.
std::string describeException(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ostrelrt::client::BadArgsException& e) {
        return std::string("BadArgsException: ") + e.what();
    } catch (const ostrelrt::client::LoaderException& e) {
        return std::string("LoaderException: ") + e.what();
    } catch (const ostrelrt::OstrelRTException& e) {
        return std::string("OstrelRTException: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("std::invalid_argument: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("std::exception: ") + e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace ostrel_host
