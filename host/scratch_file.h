// Scratch files and whole writes, for every part of the host library and the conversion
// library that keeps bytes on disk for a while: an input that cannot seek, an output copied to
// a stream, a page coded before it joins a document.
#ifndef MIRL_HOST_SCRATCH_FILE_H
#define MIRL_HOST_SCRATCH_FILE_H

#include <cstddef>
#include <string>

namespace mirl {

// The folder scratch files go in: $TMPDIR when set, else /tmp.
std::string scratchFolder();

// A file in the scratch folder that has no name: O_TMPFILE where the file system has it, else
// a file made with mkostemp and unlinked at once. It goes with its last descriptor, also when
// the process is killed. Throws HostError "NAME: cannot make a temporary file in FOLDER:
// REASON", NAME being what the file is for.
int openScratchFile(const std::string& name);

// Writes all of the bytes to fd, going on after partial writes and interrupted calls; throws
// HostError "NAME: WHAT: REASON" (WHAT defaults to "write failed").
void writeAll(int fd, const void* data, size_t size, const std::string& name,
              const char* what = "write failed");

}  // namespace mirl

#endif  // MIRL_HOST_SCRATCH_FILE_H
