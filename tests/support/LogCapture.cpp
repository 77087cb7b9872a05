/*
 * Adds a string-queue appender to the program's log category for the object's lifetime, and text()
 * drains what it gathered.
 */
#include "tests/support/LogCapture.h"

#include <log4cpp/PatternLayout.hh>
#include <log4cpp/StringQueueAppender.hh>

#include "service/CvLog.h"

LogCapture::LogCapture() : appender_(new log4cpp::StringQueueAppender("test log capture")) {
  auto* layout = new log4cpp::PatternLayout();
  layout->setConversionPattern("[%p] %m\n");
  appender_->setLayout(layout);
  cvlog::category().addAppender(appender_);  // the category owns and frees it
}

LogCapture::~LogCapture() { cvlog::category().removeAppender(appender_); }

std::string LogCapture::text() {
  std::string all;
  auto& queue = appender_->getQueue();
  // Pops each line as it is read, so each line is returned once.
  for (; !queue.empty(); queue.pop()) all += queue.front();
  return all;
}
