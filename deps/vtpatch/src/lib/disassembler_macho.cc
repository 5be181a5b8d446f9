/*
 * Disassembles 32-bit x86 and x86-64 Mach-O images into a program of bytes and rel32 references.
 * ParseImageHeader walks the load commands and keeps the segments and the code sections inside
 * them. It rebases addresses so the lowest kept segment starts at RVA 0, sorts the code sections
 * by file offset and trims the image to the furthest segment end. DisassembleInto needs an
 * accepted header. It scans each code section for call, jump and RIP-relative operands whose
 * targets land in a segment, sorts their RVAs, then emits the file in order while one cursor moves
 * through that list.
 */
#include "lib/disassembler_macho.h"

#include <algorithm>

#include "lib/program_builder.h"

namespace vtpatch {

namespace {

constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kCpuX86 = 7;
constexpr uint32_t kCpuX86_64 = 0x01000007;
constexpr uint32_t kSegmentCommand = 1;
constexpr uint32_t kSegmentCommand64 = 25;
// Sizes of the segment and section command records, used to find each section record after its
// segment's head.
constexpr uint64_t kSegment64Size = 72;
constexpr uint64_t kSection64Size = 80;
constexpr uint64_t kSegment32Size = 56;
constexpr uint64_t kSection32Size = 68;

// S_REGULAR sections with S_ATTR_PURE_INSTRUCTIONS hold code.
bool IsCodeSection(uint32_t flags)
{
    // The low byte, the section type, must be zero and the top bit set; other attribute bits are
    // ignored, so 0x80000400 passes and 0x80000001 does not.
    return (flags & 0x800000FFu) == 0x80000000u;
}

} // namespace

DisassemblerMacho::DisassemblerMacho(const uint8_t *start, size_t length) : Disassembler(start, length) {}

bool DisassemblerMacho::ParseImageHeader()
{
    // 32 bytes cover the 64-bit header, the larger of the two, so each header field read below
    // lies inside the image.
    if (length() < 32)
        return Bad("Too small");
    const uint32_t magic = Get32(start());
    const uint32_t cputype = Get32(start() + 4);
    uint64_t header_size = 0;
    if (magic == kMagic64) {
        if (cputype != kCpuX86_64)
            return Bad("unsupported cpu type");
        kind_ = MACHO_X64;
        header_size = 32;
    } else if (magic == kMagic32) {
        if (cputype != kCpuX86)
            return Bad("unsupported cpu type");
        kind_ = MACHO_X86;
        header_size = 28;
    } else {
        return Bad("Unknown magic type");
    }
    const uint32_t filetype = Get32(start() + 12);
    if (filetype != 2 && filetype != 5 && filetype != 6 && filetype != 8)
        return Bad("Unsupported filetype in header");

    // Cleared so that state from an earlier parse does not carry over.
    segments_.clear();
    code_sections_.clear();
    largest_file_end_ = 0;
    const uint32_t command_count = Get32(start() + 16);
    uint64_t command = header_size;
    for (uint32_t i = 0; i < command_count; ++i) {
        // Each command needs its cmd and cmdsize words; the test is written so that it cannot wrap
        // around when command nears length().
        if (command > length() || length() - command < 8)
            return Bad("file to small in load commands");
        const uint32_t cmd = Get32(OffsetToPointer(command));
        const uint32_t command_size = Get32(OffsetToPointer(command + 4));
        if (command_size > length() - command)
            return Bad("file to small in load commands");
        // A command shorter than its own 8-byte head would let a hostile count of billions of
        // commands spin on one spot.
        if (command_size < 8)
            return Bad("bad load command size");
        // Other kinds of command are stepped over by their size; a segment command of the wrong
        // width fails in its parser.
        if (cmd == kSegmentCommand64 && !ParseSegment64(command, command_size))
            return false;
        if (cmd == kSegmentCommand && !ParseSegment32(command, command_size))
            return false;
        command += command_size;
    }

    // Rebasing example: segments at 0x100000000 and 0x100004000 become 0 and 0x4000, and the code
    // sections move by the same amount.
    if (!segments_.empty()) {
        uint64_t lowest = segments_[0].vmaddr;
        for (const Segment &segment : segments_)
            lowest = std::min(lowest, segment.vmaddr);
        for (Segment &segment : segments_) {
            segment.vmaddr -= lowest;
            // After rebasing, vmaddr + vmsize must not pass 0xFFFFFFFF; the test subtracts instead
            // of adding so it cannot wrap.
            if (segment.vmaddr > 0xFFFFFFFFull - segment.vmsize)
                return Bad("overflow");
        }
        for (CodeSection &section : code_sections_)
            section.address -= lowest;
    }
    if (code_sections_.empty())
        return Bad("Resource-only executables are not yet supported");
    // Sorting by file offset lets DisassembleInto emit gaps and sections in file order and move
    // its rel32 cursor only forward.
    std::stable_sort(code_sections_.begin(), code_sections_.end(),
                     [](const CodeSection &a, const CodeSection &b) { return a.offset < b.offset; });
    // Bytes past the furthest segment end are dropped from the image.
    ReduceLength(largest_file_end_);
    return Good();
}

bool DisassemblerMacho::ParseSegment64(uint64_t command, uint32_t command_size)
{
    if (kind_ != MACHO_X64)
        return Bad("LC_SEGMENT_64 not supported");
    if (command_size < kSegment64Size)
        return Bad("bad LC_SEGMENT_64");
    const uint8_t *p = OffsetToPointer(command);
    const uint32_t section_count = Get32(p + 64);
    // A 64-bit segment without sections is not recorded, so it plays no part in the rebase or the
    // trimmed length.
    if (section_count == 0)
        return true;
    const uint64_t vmaddr = Get64(p + 24);
    const uint64_t vmsize = Get64(p + 32);
    const uint64_t fileoff = Get64(p + 40);
    const uint64_t filesize = Get64(p + 48);
    // Sizes and offsets must fit the 32-bit Segment fields; vmaddr may be large, since the rebase
    // brings it down.
    if (vmsize > UINT32_MAX || fileoff > UINT32_MAX || filesize > UINT32_MAX)
        return Bad("overflow");
    segments_.push_back(
        {vmaddr, static_cast<uint32_t>(vmsize), static_cast<uint32_t>(fileoff), static_cast<uint32_t>(filesize)});
    largest_file_end_ = std::max(largest_file_end_, fileoff + filesize);
    if (fileoff + filesize > length())
        return Bad("segment too large");
    // The section records follow the 72-byte head at 80 bytes each; with 2 sections the command
    // needs at least 232 bytes.
    if (command_size < kSegment64Size + kSection64Size * section_count)
        return Bad("sections too small");
    for (uint32_t i = 0; i < section_count; ++i) {
        const uint8_t *s = p + kSegment64Size + kSection64Size * i;
        if (!IsCodeSection(Get32(s + 64)))
            continue;
        const uint64_t address = Get64(s + 32);
        const uint64_t size = Get64(s + 40);
        if (size > UINT32_MAX)
            return Bad("overflow");
        // Checked without wrap-around: the section must lie inside the segment's memory.
        if (address < vmaddr || address - vmaddr > vmsize || size > vmsize - (address - vmaddr))
            return Bad("section larger than segment");
        // The third value, read from the record, serves as the section's file offset in the scan
        // and emission.
        code_sections_.push_back({address, static_cast<uint32_t>(size), Get32(s + 48)});
    }
    return true;
}

bool DisassemblerMacho::ParseSegment32(uint64_t command, uint32_t command_size)
{
    if (kind_ != MACHO_X86)
        return Bad("LC_SEGMENT not supported");
    if (command_size < kSegment32Size)
        return Bad("bad LC_SEGMENT");
    const uint8_t *p = OffsetToPointer(command);
    const uint32_t vmaddr = Get32(p + 24);
    const uint32_t vmsize = Get32(p + 28);
    const uint32_t fileoff = Get32(p + 32);
    const uint32_t filesize = Get32(p + 36);
    const uint32_t section_count = Get32(p + 48);
    // Unlike the 64-bit parser, this one records every 32-bit segment, including those without
    // sections.
    segments_.push_back({vmaddr, vmsize, fileoff, filesize});
    largest_file_end_ = std::max(largest_file_end_, uint64_t{fileoff} + filesize);
    if (uint64_t{fileoff} + filesize > length())
        return Bad("segment too large");
    // kSection32Size is 64-bit, so a huge section_count cannot make the product wrap.
    if (command_size < kSegment32Size + kSection32Size * section_count)
        return Bad("sections too small");
    for (uint32_t i = 0; i < section_count; ++i) {
        const uint8_t *s = p + kSegment32Size + kSection32Size * i;
        if (!IsCodeSection(Get32(s + 56)))
            continue;
        const uint32_t address = Get32(s + 32);
        const uint32_t size = Get32(s + 36);
        // The section's end is computed in 64 bits, so address + size cannot wrap past the segment
        // test.
        if (address < vmaddr || uint64_t{address} + size - vmaddr > vmsize)
            return Bad("section larger than segment");
        code_sections_.push_back({address, size, Get32(s + 40)});
    }
    return true;
}

// Maps through the first segment whose file bytes hold offset; an offset outside all segments
// gives RVA 0.
uint32_t DisassemblerMacho::FileOffsetToRva(uint64_t offset) const
{
    for (const Segment &segment : segments_) {
        if (offset >= segment.fileoff && offset - segment.fileoff < segment.filesize)
            return static_cast<uint32_t>(offset - segment.fileoff + segment.vmaddr);
    }
    return 0;
}

bool DisassemblerMacho::ScanSection(const CodeSection &section)
{
    if (!InBounds(section.offset, section.size))
        return false;
    const uint8_t *base = OffsetToPointer(section.offset);
    // One lookup gives the section's RVA; each operand's RVA adds its offset within the section.
    const uint32_t section_rva = FileOffsetToRva(section.offset);
    const bool x64 = kind_ == MACHO_X64;
    uint64_t p = 0;
    while (p < section.size) {
        const uint64_t remaining = section.size - p;
        const uint8_t *b = base + p;
        uint64_t operand = 0;
        // The forms matched each need room for a 4-byte operand: E8/E9, FF 15/FF 25 on x86-64
        // only, 0F 8x except two of them, and REX-prefixed 8D/8B with a RIP-relative ModRM on
        // x86-64 only.
        if (remaining >= 5 && (b[0] == 0xE8 || b[0] == 0xE9))
            operand = p + 1;
        else if (x64 && remaining >= 6 && b[0] == 0xFF && (b[1] == 0x15 || b[1] == 0x25))
            operand = p + 2;
        else if (remaining >= 6 && b[0] == 0x0F && (b[1] & 0xF0) == 0x80 && b[1] != 0x8A && b[1] != 0x8B)
            operand = p + 2;
        else if (x64 && remaining >= 7 && (b[0] == 0x48 || b[0] == 0x49) && (b[1] == 0x8D || b[1] == 0x8B) &&
                 (b[2] & 0xC7) == 0x05)
            operand = p + 3;
        // No operand can start at 0, since every form puts it at least one byte past p, so 0 means
        // no match.
        if (operand == 0) {
            ++p;
            continue;
        }
        const uint32_t o = section_rva + static_cast<uint32_t>(operand);
        // Example: an operand at RVA 0x1001 holding 0x20 targets 0x1001 + 0x20 + 4 = 0x1025. The
        // sum wraps in 32 bits, so negative displacements reach lower addresses.
        const uint32_t target = o + Get32(base + operand) + 4;
        bool inside = false;
        // The target must lie in the memory of some recorded segment.
        for (const Segment &segment : segments_) {
            if (target >= segment.vmaddr && target - segment.vmaddr < segment.vmsize) {
                inside = true;
                break;
            }
        }
        if (inside) {
            rel32_rvas_.push_back(o);
            // Resuming after the operand keeps its bytes from being read as new opcodes; a miss
            // moves on by only one byte.
            p = operand + 4;
        } else {
            ++p;
        }
    }
    return true;
}

bool DisassemblerMacho::EmitRegion(uint64_t s, uint64_t e, ProgramBuilder *program, size_t *rel32_cursor)
{
    if (!InBounds(s, e - s))
        return false;
    // The origin ties the region's first byte to its RVA; each later position adds its distance
    // from s.
    const uint32_t origin = FileOffsetToRva(s);
    if (!program->AddOrigin(origin))
        return false;
    // Plain bytes go in runs; a run encodes exactly like one byte instruction per byte.
    uint64_t run = s;
    uint64_t r = s;
    while (r < e) {
        const uint32_t h = origin + static_cast<uint32_t>(r - s);
        // The cursor only moves forward past RVAs below this position, which works because the
        // list is sorted and regions arrive in rising order.
        while (*rel32_cursor < rel32_rvas_.size() && rel32_rvas_[*rel32_cursor] < h)
            ++*rel32_cursor;
        if (*rel32_cursor < rel32_rvas_.size() && rel32_rvas_[*rel32_cursor] == h) {
            uint32_t value = 0;
            // The pending run of plain bytes is flushed before the reference so the program stays
            // in file order.
            if (run < r && !program->AddBytes(OffsetToPointer(run), static_cast<uint32_t>(r - run)))
                return false;
            // The target is rebuilt the way the scan computed it: position plus displacement plus
            // 4.
            if (!Read32(r, &value) || !program->AddRel32At(h + value + 4))
                return false;
            r += 4;
            run = r;
            continue;
        }
        ++r;
    }
    // Flushes whatever bytes are left after the last reference, if any.
    return run >= e || program->AddBytes(OffsetToPointer(run), static_cast<uint32_t>(e - run));
}

bool DisassemblerMacho::DisassembleInto(ProgramBuilder *program)
{
    if (!header_accepted())
        return false;
    // Image base 0 matches the rebase, which already puts the lowest segment at address 0.
    program->set_image_base(0);
    rel32_rvas_.clear();
    for (const CodeSection &section : code_sections_) {
        if (!ScanSection(section))
            return false;
    }
    // Sorted so that EmitRegion's cursor can find each operand by moving forward only.
    std::sort(rel32_rvas_.begin(), rel32_rvas_.end());

    size_t rel32_cursor = 0;
    uint64_t a = 0;
    for (const CodeSection &section : code_sections_) {
        // A section that starts before the previous one ended overlaps it and is skipped, so no
        // byte is emitted twice.
        if (section.offset < a)
            continue;
        // The gap between the previous end and this section goes out as plain bytes.
        if (a < section.offset && (!InBounds(a, section.offset - a) ||
                                   !program->AddBytes(OffsetToPointer(a), static_cast<uint32_t>(section.offset - a))))
            return false;
        const uint64_t e = uint64_t{section.offset} + section.size;
        if (!EmitRegion(section.offset, e, program, &rel32_cursor))
            return false;
        a = e;
    }
    // Whatever follows the last code section, up to the trimmed length, is emitted as bytes.
    if (a < length() &&
        (!InBounds(a, length() - a) || !program->AddBytes(OffsetToPointer(a), static_cast<uint32_t>(length() - a))))
        return false;
    // Labels are numbered only after all references have been added.
    program->AssignLabelIndexes();
    return true;
}

} // namespace vtpatch
