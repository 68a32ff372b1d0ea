// The remarks the system reader's child writes on its standard error, as
// the parent reads them: any bytes (a crash's words, a child gone wrong)
// read line by line. A line read as a remark is written back as the same
// line; the error made of them is one of a damaged or unreadable archive,
// a limit, an unsupported one or a child that could not be confined.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/formats/system/reader.h"
#include "core/formats/system/reader_worker.h"

using namespace varlo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view err(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        if (end == std::string_view::npos) end = err.size();
        const std::string_view line = err.substr(start, end - start);
        if (const std::optional<Remark> r = remark_from_line(line)) {
            const std::optional<Remark> again = remark_from_line(remark_line(*r));
            if (!again || again->said != r->said || again->name != r->name ||
                again->header != r->header || again->checksum != r->checksum ||
                again->truncated != r->truncated || again->call != r->call ||
                again->charset != r->charset)
                std::abort();
        }
        start = end + 1;
    }
    const CoreError e = reader_error(err, ArchiveFormat::rar, "RAR", "a.txt");
    const ErrorKind k = e.kind();
    if (k != ErrorKind::corrupted && k != ErrorKind::unsupported && k != ErrorKind::limit &&
        k != ErrorKind::io)
        std::abort();
    return 0;
}
