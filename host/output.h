// Where xpspipe writes the job's bytes: a file put in place only when the job succeeded, or a
// device, FIFO or standard output written after it.
#pragma once

#include <string>
#include <sys/stat.h>

#include "host/messages.h"

namespace xpspipe {

// Where the job's bytes go. A regular file (or a new one) is written as an unnamed file in its
// folder and linked in place by rename when the job succeeded, so that nothing named exists
// before; where the file system cannot make unnamed files, a named temporary file next to it
// is removed again when a signal ends the process. Anything else (a device, a FIFO, standard
// output) is written in place and only when the job succeeded: the job is spooled to an
// unnamed file first and copied out; it is never renamed over or removed.
class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();
    // `input` is the input document, which the output must not be.
    bool Open(const std::string& path, const struct stat& input, std::string* error);
    int Fd() const { return fd_; }
    const std::string& Label() const { return label_; }
    bool Commit(std::string* error);
    void Discard();

private:
    bool Refuse(OutputFault fault, std::string* error, const std::string& folder = "");
    bool Fail(OutputFault fault, int e, std::string* error, const std::string& folder = "");
    static OutputFault LinkFault(const struct stat& st);
    // A device or FIFO, opened now (so that a reader of a FIFO sees the end of a failed job).
    // Opened without following a link and without waiting for a reader; what was opened is
    // checked on the descriptor, so that nothing swapped in after the check is written.
    bool OpenDevice(const struct stat& seen, const struct stat& input, std::string* error);
    bool OpenSpool(std::string* error);
    bool OpenInFolder(std::string* error);
    // ".NAME.XXXXXX" next to the output, in g_tempPath.
    bool TempName(std::string* error);
    void SetMode();
    bool RenameInPlace(std::string* error);
    // The unnamed file gets a temporary name in its folder, which then replaces the output.
    bool LinkInPlace(std::string* error);
    // Six random letters and digits in place of "XXXXXX".
    static void RandomSuffix(char* x);
    // The finished job, from the spool to the device, FIFO or standard output.
    bool CopyOut(std::string* error);

    std::string path_, label_, folder_, base_;
    int fd_ = -1;      // what the job writes to
    int target_ = -1;  // a device, FIFO or standard output, written when the job succeeded
    bool unnamed_ = false;
};

}  // namespace xpspipe
