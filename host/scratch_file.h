// Scratch files and whole writes, for every part of the host library and the conversion
// library that keeps bytes on disk for a while: an input that cannot seek, an output copied to
// a stream, a page coded before it joins a document, an output before it takes its name.
// None of them outlives the process that made it, also when that process is killed: files
// without a name go with their last descriptor, and the few that need a name for a while are
// held by a lock that the next run can test (sweepStaleTemporaries).
#ifndef MIRL_HOST_SCRATCH_FILE_H
#define MIRL_HOST_SCRATCH_FILE_H

#include <cstddef>
#include <functional>
#include <string>

namespace mirl {

// The folder scratch files go in: $TMPDIR when set, else /tmp.
std::string scratchFolder();

// A file in the scratch folder that has no name: O_TMPFILE where the file system has it, else
// a file made with mkostemp and unlinked at once. It goes with its last descriptor, also when
// the process is killed. Throws HostError "NAME: cannot make a temporary file in FOLDER:
// REASON", NAME being what the file is for.
int openScratchFile(const std::string& name);

// A file without a name in `folder` (O_TMPFILE), to be given one by linkUnnamedFile; -1 with
// errno set where the file system or the system cannot (then use makeHeldTemporary).
int openUnnamedFile(const std::string& folder);
// Gives the file of openUnnamedFile the name `path`; fails (false, errno) with EEXIST when
// something has that name already.
bool linkUnnamedFile(int fd, const std::string& path);

// Creates a file from `pattern`, whose last `suffixLength` characters follow six X's (as
// mkostemps takes it), and locks it (flock) for as long as the returned descriptor, or a
// duplicate of it, stays open, so that sweepStaleTemporaries leaves it alone; `pattern` gets
// the name made. -1 with errno set when it cannot be made.
int makeHeldTemporary(std::string& pattern, int suffixLength);
// Locks fd as makeHeldTemporary does; false when another descriptor holds the lock. On a file
// system without locks it holds nothing and says true: a sweep there removes nothing.
bool holdTemporary(int fd);

// Removes the files in `folder` whose names `ours` accepts and that no live process holds
// (makeHeldTemporary, holdTemporary): what a killed run left. Each folder is swept once per
// process; errors are ignored, a file that cannot be tested is left.
void sweepStaleTemporaries(const std::string& folder,
                           const std::function<bool(const std::string&)>& ours);

// Writes all of the bytes to fd, going on after partial writes and interrupted calls; 0, or
// the errno of the write that failed (EIO for a write that wrote nothing).
int writeFully(int fd, const void* data, size_t size);

// writeFully that throws HostError "NAME: WHAT: REASON" (WHAT defaults to "write failed").
void writeAll(int fd, const void* data, size_t size, const std::string& name,
              const char* what = "write failed");

}  // namespace mirl

#endif  // MIRL_HOST_SCRATCH_FILE_H
