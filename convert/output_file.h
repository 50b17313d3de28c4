// Where an output goes, and how it gets there without destroying what it replaces:
// - a new file, or an existing regular file, is written to a temporary file beside it and
//   renamed into place only when complete, so that a failed or interrupted run never leaves a
//   half-written file under its name; a file replaced keeps its permissions (and its owner
//   and group, where the process may set them), and a missing folder is created (unless
//   the rules say otherwise). The temporary file has no name (O_TMPFILE) until it is
//   complete, so that even a killed run leaves nothing; where the file system cannot make
//   such files it is .NAME.mirl-XXXXXX.part, held by a lock while its process lives, and
//   the next run that writes into that folder removes those no process holds;
// - a symbolic link is followed: its target is replaced (the temporary file beside the
//   target), the link stays;
// - standard output ("-"), and an existing character device, FIFO or socket, are written to
//   where they are, never replaced: the output is made in an unlinked temporary file (TIFF
//   needs a file it can seek in) and copied to them on commit;
// - with noClobber nothing that exists is replaced or written to.
#ifndef MIRL_CONVERT_OUTPUT_FILE_H
#define MIRL_CONVERT_OUTPUT_FILE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace mirl::tool {

struct OutputRules {
  bool noClobber = false;                   // refuse a destination that exists
  const std::atomic<bool>* stop = nullptr;  // gives up waiting for a FIFO's reader when raised
  bool makeFolder = true;  // create a missing folder for a new file (else that is an error)
};

class OutputFile {
 public:
  // Checks the destination and creates the temporary file; throws HostError naming the
  // destination and the cause.
  explicit OutputFile(std::string destination, const OutputRules& rules = {});
  // Removes the temporary file unless committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return fd_; }
  const std::string& destination() const { return destination_; }
  bool toStdout() const { return destination_ == "-"; }
  // The name messages give the output: the destination, or "standard output".
  std::string name() const { return toStdout() ? "standard output" : destination_; }
  // Renames into place (or copies to the stream); throws HostError.
  void commit();
  // Empties the temporary file to write it again from the start; throws HostError.
  void restart();

  // Removes the temporary file of every output not yet committed. Only unlinks, so a signal
  // handler may call it.
  static void removeTemporaries();

  // Creates `folder` and the folders above it that are missing; throws HostError "FOLDER:
  // cannot make the folder: REASON", naming the first one that could not be made.
  static void makeFolders(const std::string& folder);

  // Whether `name` is the name of a temporary file of an output (.NAME.mirl-XXXXXX.part).
  static bool isTemporaryName(const std::string& name);

 private:
  void copyTo(int out, const std::string& name);
  std::string temporaryPattern() const;
  int openStream();

  std::string destination_;
  OutputRules rules_;
  std::string target_;     // the file renamed over, or the stream written to
  bool stream_ = false;    // standard output, a device, a FIFO or a socket
  bool replaces_ = false;  // target_ is an existing regular file
  unsigned mode_ = 0;      // of the file replaced
  unsigned owner_ = 0, group_ = 0;
  std::string folder_;    // where the temporary file is (for a new or replaced file)
  std::string tempPath_;  // the temporary file's name; empty while it has none
  bool unnamed_ = false;  // an O_TMPFILE file, named only on commit
  int fd_ = -1;
  int slot_ = -1;  // where removeTemporaries finds tempPath_, or -1
  bool committed_ = false;
};

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_OUTPUT_FILE_H
