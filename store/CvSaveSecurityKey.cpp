#include "store/CvSaveSecurityKey.h"

#include "store/CvCacheFolder.h"
#include "store/CvCacheWrite.h"
#include "store/CvSecurityKeyFile.h"

const CvFlowDescription& CvSaveSecurityKey::description() const {
  static const CvFlowDescription flow{
      21,
      "[CvSaveSecurityKey] error message: %s",
      false,  // no command lock
      "[CvSaveSecurityKey]-START........",
  };
  return flow;
}

void CvSaveSecurityKey::ownStep(CvResponse& response) {
  std::string scrambled = scrambleKey(dataText("EncryptionKey"));
  std::string path = securityKeyPath(request().clientID);
  // A key saved before any song or notation must not be lost for want of the folder.
  if (path.empty() || !ensureCacheFolder("CvSaveSecurityKey")) {
    // A clientID that would place the file outside the cache folder, or no folder to
    // write in: refused like a failed write.
    response.data = Json::Value(Json::objectValue);
    response.data["code"] = 3;
    response.data["message"] = "WRITE FILE MIDI ERROR";
    return;
  }
  response.data = writeCacheEntry(path, scrambled, nullptr, {});
}
