/*
 * Turns an executable's bytes into an encoded program in one of two forms. EncodeExecutable parses
 * the detected format into a labelled program and passes it to TrimAndEncodeProgram, which trims
 * the labels and encodes them. EncodeExecutableStreams instead lets the detected disassembler
 * write straight into a ProgramStreams, which Finish then completes. Each function sets its
 * outputs only after every step has succeeded.
 */
#include "lib/executable_encoding.h"

#include "lib/disassembler.h"
#include "lib/encoded_program.h"
#include "lib/labeled_program.h"
#include "lib/program_streams.h"

#include <new>

namespace vtpatch {

PatchStatus TrimAndEncodeProgram(LabeledProgram *program, std::unique_ptr<EncodedProgram> *encoded)
{
    if (!program->TrimLabels())
        return PATCH_TRIM_ERROR;
    std::unique_ptr<EncodedProgram> result;
    // A false return and a success that yields no program both count as PATCH_DIFF_FAILED.
    if (!program->Encode(&result) || !result)
        return PATCH_DIFF_FAILED;
    *encoded = std::move(result);
    return PATCH_OK;
}

PatchStatus EncodeExecutable(const uint8_t *data, size_t length, std::unique_ptr<EncodedProgram> *encoded, int *kind,
                             std::unique_ptr<LabeledProgram> *labeled)
{
    std::unique_ptr<LabeledProgram> program;
    PatchStatus status = ParseDetectedExecutable(data, length, &program);
    if (status != PATCH_OK)
        return status;
    // A parse that reports success but yields no program is treated as a failed disassembly.
    if (!program)
        return PATCH_DISASSEMBLY_ERROR;
    std::unique_ptr<EncodedProgram> result;
    status = TrimAndEncodeProgram(program.get(), &result);
    if (status != PATCH_OK)
        return status;
    *encoded = std::move(result);
    // The kind is read before the program is moved out into *labeled, because program is empty
    // afterwards.
    if (kind != nullptr)
        *kind = program->kind();
    if (labeled != nullptr)
        *labeled = std::move(program);
    return PATCH_OK;
}

PatchStatus EncodeExecutableStreams(const uint8_t *data, size_t length, std::unique_ptr<ProgramStreams> *streams)
{
    std::unique_ptr<ProgramStreams> result;
    {
        // The disassembler's tables go before the streams are encoded.
        std::unique_ptr<Disassembler> disassembler = DetectDisassembler(data, length);
        if (!disassembler)
            return PATCH_NOT_EXECUTABLE;
        // With std::nothrow, running out of memory gives a null result, which is reported like a
        // failed disassembly.
        result.reset(new (std::nothrow) ProgramStreams(disassembler->ImageKind(), data, length));
        if (!result || !disassembler->DisassembleInto(result.get()))
            return PATCH_DISASSEMBLY_ERROR;
    }
    const PatchStatus status = result->Finish();
    if (status != PATCH_OK)
        return status;
    *streams = std::move(result);
    return PATCH_OK;
}

} // namespace vtpatch
