// Stands in for the encoder library until it is part of the build.
#include "tools/encoder_bridge.h"

namespace mirl::tool {

bool encoderAvailable() {
  return false;
}

void encodeToFile(RowSource& /*image*/, const EncodeSettings& /*settings*/, int /*fd*/,
                  const std::string& /*name*/) {
  throw HostError("encoding is not available yet: this build has no encoder library");
}

}  // namespace mirl::tool
