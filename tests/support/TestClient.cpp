/*
 * A blocking WebSocket client for tests, built on websocketpp. The constructor runs the asio loop
 * on its own thread. The handlers run on that thread and record open, failure, the remote close
 * code and reason, and each incoming frame under mutex_, then wake changed_. connect, close and
 * receive run on the caller's thread and wait on changed_ for those flags or for the frame queue.
 * call wraps a method code in a JSON envelope, and request sends text and parses the oldest queued
 * frame as the answer.
 */
#include "tests/support/TestClient.h"

#include <ctime>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "tests/support/TestService.h"

// Any parse error gives a null value and the error text is dropped, so a payload of "null" and a
// payload that is not JSON look the same to callers.
Json::Value parseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream stream(text);
  if (!Json::parseFromStream(builder, stream, &value, &errors)) return Json::Value();
  return value;
}

TestClient::TestClient() {
  client_.clear_access_channels(websocketpp::log::alevel::all);
  client_.clear_error_channels(websocketpp::log::elevel::all);
  client_.init_asio();
  // Perpetual mode keeps run() from returning while no connection exists, so loop_ stays alive
  // between connects; the destructor turns it off before stop().
  client_.start_perpetual();
  client_.set_open_handler([this](websocketpp::connection_hdl) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  });
  client_.set_fail_handler([this](websocketpp::connection_hdl) {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
    changed_.notify_all();
  });
  client_.set_close_handler([this](websocketpp::connection_hdl handle) {
    Client::connection_ptr connection = client_.get_con_from_hdl(handle);
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    closeCode_ = connection->get_remote_close_code();
    closeReason_ = connection->get_remote_close_reason();
    changed_.notify_all();
  });
  client_.set_message_handler([this](websocketpp::connection_hdl, Client::message_ptr message) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(
        {message->get_payload(), message->get_opcode() == websocketpp::frame::opcode::binary});
    changed_.notify_all();
  });
  // The loop starts only after every handler is set, so no event can reach an unset handler.
  loop_ = std::thread([this] { client_.run(); });
}

TestClient::~TestClient() {
  // Closing first lets the close handshake finish while the loop still runs; after stop() the join
  // cannot hang on run().
  close();
  client_.stop_perpetual();
  client_.stop();
  loop_.join();
}

bool TestClient::connect(int port, const std::string& host, std::chrono::milliseconds timeout) {
  std::string uri = "ws://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                    ":" + std::to_string(port) + "/";
  websocketpp::lib::error_code code;
  Client::connection_ptr connection = client_.get_connection(uri, code);
  if (code) return false;
  if (!origin_.empty()) connection->replace_header("Origin", origin_);
  {
    // Clearing the flags before connecting keeps a previous connection's open_ or failed_ from
    // ending the wait at once.
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    failed_ = false;
    closeCode_ = 0;
    closeReason_.clear();
  }
  handle_ = connection->get_handle();
  client_.connect(connection);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, scaled(timeout), [this] { return open_ || failed_; });
  // False on failure, on timeout, and also when the connection closed again before this check.
  return open_;
}

void TestClient::close() {
  if (!isOpen()) return;
  websocketpp::lib::error_code code;
  client_.close(handle_, websocketpp::close::status::normal, "", code);
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits for the close handler to clear open_; after 5 s it returns even if the connection is
  // still open.
  changed_.wait_for(lock, std::chrono::seconds(5), [this] { return !open_; });
}

bool TestClient::isOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

int TestClient::remoteCloseCode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closeCode_;
}

std::string TestClient::remoteCloseReason() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closeReason_;
}

void TestClient::send(const std::string& payload, websocketpp::frame::opcode::value opcode) {
  websocketpp::lib::error_code code;
  client_.send(handle_, payload, opcode, code);
}

void TestClient::sendText(const std::string& text) { send(text, websocketpp::frame::opcode::text); }

void TestClient::sendBinary(const std::string& bytes) {
  send(bytes, websocketpp::frame::opcode::binary);
}

std::optional<TestFrame> TestClient::receive(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate makes a spurious wakeup harmless; nullopt only when the queue is still empty at
  // the timeout.
  if (!changed_.wait_for(lock, timeout, [this] { return !frames_.empty(); })) return std::nullopt;
  TestFrame frame = frames_.front();
  frames_.pop_front();
  return frame;
}

Json::Value TestClient::request(const std::string& text, std::chrono::milliseconds timeout) {
  sendText(text);
  // The oldest unread frame is taken, so a frame left over from an earlier exchange becomes this
  // request's answer.
  std::optional<TestFrame> frame = receive(scaled(timeout));
  return frame ? parseJson(frame->payload) : Json::Value();
}

Json::Value TestClient::call(int code, const Json::Value& data, const std::string& clientID,
                             std::chrono::milliseconds timeout) {
  Json::Value envelope(Json::objectValue);
  envelope["methodName"] = code;
  // An empty clientID or a null data leaves its key out, e.g. call(7) sends
  // {"methodName":7,"clientID":"test-client"}.
  if (!clientID.empty()) envelope["clientID"] = clientID;
  if (!data.isNull()) envelope["data"] = data;
  Json::StreamWriterBuilder builder;
  // Empty indentation writes the envelope as one line of compact JSON.
  builder["indentation"] = "";
  return request(Json::writeString(builder, envelope), timeout);
}
