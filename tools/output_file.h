// An output written to a temporary file in the destination's folder and renamed into place
// only when it is complete, so that a failed or interrupted run never leaves a half-written
// file under the destination's name. Standard output ("-") is written to an unlinked
// temporary file and copied out on commit, for the same reason (and because TIFF needs a
// seekable file).
#ifndef MIRL_TOOLS_OUTPUT_FILE_H
#define MIRL_TOOLS_OUTPUT_FILE_H

#include <string>

namespace mirl::tool {

class OutputFile {
 public:
  // Creates the temporary file; throws HostError.
  explicit OutputFile(std::string destination);
  // Removes the temporary file unless committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return fd_; }
  const std::string& destination() const { return destination_; }
  bool toStdout() const { return destination_ == "-"; }
  // Renames into place (or copies to standard output); throws HostError.
  void commit();
  // Empties the temporary file to write it again from the start; throws HostError.
  void restart();

  // Removes the temporary file of every output not yet committed. Only unlinks, so a signal
  // handler may call it.
  static void removeTemporaries();

 private:
  std::string destination_;
  std::string tempPath_;  // empty for standard output (already unlinked)
  int fd_ = -1;
  int slot_ = -1;  // where removeTemporaries finds tempPath_, or -1
  bool committed_ = false;
};

}  // namespace mirl::tool

#endif  // MIRL_TOOLS_OUTPUT_FILE_H
