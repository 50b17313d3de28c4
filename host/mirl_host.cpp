// The C face of the host library: FilterModule, identify and decodeFile behind plain functions,
// with every exception turned into a result and a message.
#include "host/mirl_host.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "format/file_header.h"
#include "host/damage_analysis.h"
#include "host/input_source.h"
#include "host/plugin_host.h"

// The handle C callers hold. It owns the module by value, so deleting the handle destroys the
// module object too.
struct MirlHost {
  mirl::FilterModule module;
};

namespace {

// Cuts text that does not fit and still ends it with a zero byte. The text goes through "%s" so
// that a percent sign in a file name is not taken as a format.
void setMessage(char* message, size_t size, const std::string& text) {
  if (message == nullptr || size == 0) return;
  std::snprintf(message, size, "%s", text.c_str());
}

// Raised inside the sink when a callback asks to stop; caught once loadRows has returned.
struct StoppedByCaller {};

// Adapts the C callbacks to a RowSink. A null callback accepts everything; a nonzero return
// becomes an exception, since begin and row have no result to carry it.
class CallbackSink : public mirl::RowSink {
 public:
  CallbackSink(MirlBeginFunction begin, MirlRowFunction row, void* user)
      : begin_(begin), row_(row), user_(user) {}
  void begin(const mirl::RowFormat& format) override {
    // Lives on the stack, so the callback must copy what it wants to keep.
    MirlImage image{};
    image.width = format.width;
    image.height = format.height;
    for (int v = 0; v < 2; ++v) {
      image.palette[v][0] = format.palette[v].red;
      image.palette[v][1] = format.palette[v].green;
      image.palette[v][2] = format.palette[v].blue;
    }
    if (begin_ != nullptr && begin_(user_, &image) != 0) throw StoppedByCaller{};
  }
  void row(const uint8_t* pixels, int32_t index) override {
    if (row_ != nullptr && row_(user_, pixels, index) != 0) throw StoppedByCaller{};
  }
  void end() override {}

 private:
  MirlBeginFunction begin_;
  MirlRowFunction row_;
  void* user_;
};

}  // namespace

extern "C" {

MirlHost* mirlHostOpen(const char* modulePath, char* message, size_t messageSize) {
  try {
    // A std::string must not be built from a null pointer; the empty path stands for null as well.
    std::string path = modulePath != nullptr ? modulePath : "";
    return new MirlHost{mirl::FilterModule::locate(path)};
  } catch (const std::exception& e) {
    setMessage(message, messageSize, e.what());
  } catch (...) {
    setMessage(message, messageSize, "cannot load the filter module");
  }
  return nullptr;
}

void mirlHostClose(MirlHost* host) {
  delete host;
}

// The image is written only once the file is known to be in the format, so on any other result the
// caller's struct is unchanged.
int mirlHostIdentify(MirlHost* host, const char* path, MirlImage* image, char* message,
                     size_t messageSize) {
  if (host == nullptr || path == nullptr) {
    setMessage(message, messageSize, "no module or no file name");
    return MIRL_HOST_FAILED;
  }
  try {
    // Must stay alive while source.path() is in use: for a copied input, that path names a
    // descriptor this object closes.
    mirl::InputSource source(path);
    mirl::Identification id = mirl::identify(host->module, source.path());
    if (id.status == mirl::IdentifyStatus::NotThisFormat) {
      setMessage(message, messageSize, std::string(path) + ": " + id.reason);
      return MIRL_HOST_NOT_THIS_FORMAT;
    }
    if (id.status != mirl::IdentifyStatus::InFormat) {
      setMessage(message, messageSize, std::string(path) + ": " + id.reason);
      return MIRL_HOST_FAILED;
    }
    if (image != nullptr) {
      HostPaletteEntry entries[2];
      mirl::paletteFromFlags(id.summary.flags, entries);
      image->width = id.summary.info.width;
      image->height = id.summary.info.height;
      for (int v = 0; v < 2; ++v) {
        image->palette[v][0] = entries[v].red;
        image->palette[v][1] = entries[v].green;
        image->palette[v][2] = entries[v].blue;
      }
    }
    return MIRL_HOST_OK;
  } catch (const std::exception& e) {
    // No file name is put in front here, because the errors InputSource throws already start with
    // it.
    setMessage(message, messageSize, e.what());
  } catch (...) {
    setMessage(message, messageSize, "cannot read the file");
  }
  return MIRL_HOST_FAILED;
}

int mirlHostDecode(MirlHost* host, const char* path, MirlBeginFunction begin, MirlRowFunction row,
                   void* user, char* message, size_t messageSize) {
  return mirlHostDecodeNamed(host, path, path, begin, row, user, nullptr, message, messageSize);
}

int mirlHostDecodeNamed(MirlHost* host, const char* path, const char* name, MirlBeginFunction begin,
                        MirlRowFunction row, void* user, MirlDecodeReport* decoded, char* message,
                        size_t messageSize) {
  // Cleared before any check, so a call that fails early reports 0 rows and height 0.
  if (decoded != nullptr) *decoded = MirlDecodeReport{};
  if (host == nullptr || path == nullptr) {
    setMessage(message, messageSize, "no module or no file name");
    return MIRL_HOST_FAILED;
  }
  // Messages name the file as the caller asked: by name, or not at all when it is empty; a
  // path the caller made (a copy, /proc/self/fd/N) appears in none of them.
  const std::string shown = name != nullptr ? name : path;
  // Puts the shown name in front of the text and in place of each mention of the path. With path
  // /tmp/c1 and name scan, "cannot read /tmp/c1" becomes "scan: cannot read scan". An empty path
  // is skipped because find would match it at every position.
  auto say = [&](std::string text) {
    if (shown != path && *path != '\0') {
      for (size_t at = 0; (at = text.find(path, at)) != std::string::npos;) {
        text.replace(at, std::strlen(path), shown.empty() ? "the file" : shown);
        // Steps past the inserted text (8 is the length of "the file"); a name that contains the
        // path would otherwise be replaced again without end.
        at += shown.empty() ? 8 : shown.size();
      }
    }
    setMessage(message, messageSize, shown.empty() ? text : shown + ": " + text);
  };
  try {
    // Pipes and other inputs that cannot seek are read whole first.
    mirl::InputSource source(path);
    const std::string& input = source.path();
    mirl::Identification id = mirl::identify(host->module, input);
    if (id.status != mirl::IdentifyStatus::InFormat) {
      say(id.reason);
      return id.status == mirl::IdentifyStatus::NotThisFormat ? MIRL_HOST_NOT_THIS_FORMAT
                                                              : MIRL_HOST_FAILED;
    }
    // Refused before the sink exists, so begin is not called for an image without pixels.
    if (id.summary.info.width <= 0 || id.summary.info.height <= 0) {
      say("the image is empty");
      return MIRL_HOST_FAILED;
    }
    CallbackSink sink(begin, row, user);
    mirl::LoadReport report = mirl::decodeFile(host->module, input, id.summary, sink);
    // Copied before the status is looked at, so damaged and failed decodes give their counts too.
    // A decode that ends in an exception leaves the zeros.
    if (decoded != nullptr) {
      decoded->rowsDecoded = report.rowsDecoded;
      decoded->height = report.height;
    }
    switch (report.status) {
      case mirl::LoadStatus::Complete:
        return MIRL_HOST_OK;
      case mirl::LoadStatus::EndedEarly:
      // The callbacks have received rows by now, so the caller has an image to keep along with the
      // warning.
      case mirl::LoadStatus::Truncated:
        say(report.message);
        return MIRL_HOST_DAMAGED;
      // Leaves the switch for the shared message and the MIRL_HOST_FAILED at the end.
      case mirl::LoadStatus::Failed:
        break;
    }
    say(report.message);
  } catch (const StoppedByCaller&) {
    say("stopped by the caller");
  } catch (const std::exception& e) {
    // These name the file themselves; the name asked for replaces the path.
    std::string text = e.what();
    const std::string prefix = std::string(path) + ": ";
    // The prefix is dropped only at the very start, because say adds the shown name itself:
    // "/tmp/c1: is a folder" becomes "scan: is a folder", not "scan: scan: is a folder".
    say(text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text);
  } catch (...) {
    say("cannot decode the file");
  }
  return MIRL_HOST_FAILED;
}

}  // extern "C"
