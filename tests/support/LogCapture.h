// What the program logs in-process while the object lives, as "[LEVEL] message" lines.
#pragma once

#include <string>

namespace log4cpp {
class StringQueueAppender;
}

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text();  // the lines logged since the last call

 private:
  log4cpp::StringQueueAppender* appender_;  // owned by the program's category
};
