#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <exception>
#include <new>

#include "platform/CaSettings.h"

namespace {

using TClock = std::chrono::steady_clock;

// Longest wait between two looks at the cancel check and the stall clock.
constexpr int PollIntervalMs = 100;

// curl_global_init is not for concurrent callers; a function-static runs it
// exactly once, before the first handle.
void InitLibrary() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK)
    throw EHTTPClient(std::string("Cannot initialise the HTTP library: ") + curl_easy_strerror(result));
}

struct THeaderList {
  curl_slist* list = nullptr;
  ~THeaderList() { curl_slist_free_all(list); }
};

// What the callbacks of one request share with Get.
struct TTransfer {
  using TSink = THttpClient::TSink;

  CURL* easy = nullptr;
  const TSink* sink = nullptr;
  const std::function<bool()>* cancelCheck = nullptr;
  int64_t maxBodySize = -1;

  int64_t received = 0;
  bool connected = false;  // the stall clock runs from here on
  TClock::time_point lastActivity;
  bool statusChecked = false;
  long badStatus = 0;
  bool aborted = false;
  bool tooLarge = false;
  bool stalled = false;
  std::exception_ptr error;  // raised by the sink or the cancel check

  bool Stopping() const { return aborted || error; }

  bool Cancelled() {
    if (Stopping()) return true;
    if (!*cancelCheck) return false;
    try {
      aborted = (*cancelCheck)();
    } catch (...) {
      error = std::current_exception();
    }
    return Stopping();
  }

  // Returning fewer bytes than offered makes curl end the transfer.
  size_t Write(const char* data, size_t size) {
    lastActivity = TClock::now();
    if (!statusChecked) {
      statusChecked = true;
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      if (code != 200) {
        badStatus = code;
        return 0;
      }
      curl_off_t length = -1;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (maxBodySize >= 0 && length > maxBodySize) {
        tooLarge = true;
        return 0;
      }
    }
    if (Cancelled()) return 0;
    size_t take = size;
    if (maxBodySize >= 0 && received + static_cast<int64_t>(size) > maxBodySize) {
      take = static_cast<size_t>(maxBodySize - received);
      tooLarge = true;
    }
    try {
      if (take > 0) (*sink)(data, take);
    } catch (...) {
      error = std::current_exception();
      return 0;
    }
    received += static_cast<int64_t>(take);
    return tooLarge ? 0 : size;
  }
};

}  // namespace

extern "C" {

static size_t HttpWriteCallback(char* data, size_t size, size_t count, void* transfer) {
  return static_cast<TTransfer*>(transfer)->Write(data, size * count);
}

static size_t HttpHeaderCallback(char*, size_t size, size_t count, void* transfer) {
  static_cast<TTransfer*>(transfer)->lastActivity = TClock::now();
  return size * count;
}

// Called once the connection (with its TLS handshake) is ready, new or reused.
static int HttpPrereqCallback(void* transfer, char*, char*, int, int) {
  auto* t = static_cast<TTransfer*>(transfer);
  t->connected = true;
  t->lastActivity = TClock::now();
  return CURL_PREREQFUNC_OK;
}

}  // extern "C"

THttpClient::THttpClient() : errorBuffer_(new char[CURL_ERROR_SIZE]) {
  InitLibrary();
  errorBuffer_[0] = 0;
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) {
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    throw EHTTPClient("Cannot create an HTTP client");
  }
  CURL* easy = easy_;
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_.get());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // File names go into URLs unchanged; "." and ".." segments must reach the
  // server as written, not be resolved on the way.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Larger reads mean fewer system calls and callbacks for big bodies.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, HttpWriteCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, HttpHeaderCallback);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, HttpPrereqCallback);
  const TCaSettings ca = CaSettingsFromEnvironment();
  if (!ca.File.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca.File.c_str());
  if (!ca.Dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, ca.Dir.c_str());
}

THttpClient::~THttpClient() {
  curl_easy_cleanup(easy_);
  curl_multi_cleanup(multi_);
}

void THttpClient::AddHeader(const std::string& name, const std::string& value) {
  headers_.emplace_back(name, value);
}

void THttpClient::SetConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout_ = timeout; }

void THttpClient::SetStallTimeout(std::chrono::milliseconds timeout) { stallTimeout_ = timeout; }

void THttpClient::SetCancelCheck(std::function<bool()> check) { cancelCheck_ = std::move(check); }

void THttpClient::SetMaxBodySize(int64_t bytes) { maxBodySize_ = bytes; }

void THttpClient::Get(const std::string& url, const TSink& sink) {
  CURL* easy = easy_;
  CURLM* multi = multi_;

  THeaderList headers;
  for (const auto& [name, value] : headers_) {
    // "Name:" would tell curl to drop the header; "Name;" sends it empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.list, line.c_str());
    if (!grown) throw std::bad_alloc();
    headers.list = grown;
  }

  TTransfer transfer;
  transfer.easy = easy;
  transfer.sink = &sink;
  transfer.cancelCheck = &cancelCheck_;
  transfer.maxBodySize = maxBodySize_;
  transfer.lastActivity = TClock::now();

  // URLs are built from file names, which may hold spaces; curl refuses a
  // raw space, as it should, and encodes other bytes a URL cannot carry.
  std::string location;
  for (char c : url) {
    if (c == ' ')
      location += "%20";
    else
      location += c;
  }

  errorBuffer_[0] = 0;
  curl_easy_setopt(easy, CURLOPT_URL, location.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout_.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);

  CURLMcode added = curl_multi_add_handle(multi, easy);
  if (added != CURLM_OK) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    throw EHTTPClient(curl_multi_strerror(added));
  }
  // Taking the handle out closes the connection of an unfinished transfer
  // and keeps a finished one in the multi handle's cache for the next Get.
  struct TDetach {
    CURLM* multi;
    CURL* easy;
    ~TDetach() {
      curl_multi_remove_handle(multi, easy);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    }
  } detach{multi, easy};

  // Driving the transfer ourselves, rather than through curl_easy_perform,
  // lets the cancel check and the stall clock be looked at while no data
  // flows, as often as we like.
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) throw EHTTPClient(curl_multi_strerror(code));
    bool done = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (transfer.Cancelled()) break;
    if (transfer.connected && TClock::now() - transfer.lastActivity >= stallTimeout_) {
      transfer.stalled = true;
      break;
    }
    code = curl_multi_poll(multi, nullptr, 0, PollIntervalMs, nullptr);
    if (code != CURLM_OK) throw EHTTPClient(curl_multi_strerror(code));
  }

  if (transfer.error) std::rethrow_exception(transfer.error);
  if (transfer.aborted) throw EHTTPAborted("The transfer was cancelled");
  if (transfer.badStatus != 0)
    throw EHTTPClient("Unexpected response status code: " + std::to_string(transfer.badStatus));
  if (transfer.tooLarge)
    throw EHTTPClient("The response body is larger than the limit of " + std::to_string(maxBodySize_) + " bytes");
  if (transfer.stalled)
    throw EHTTPClient("No data received for " + std::to_string(stallTimeout_.count()) + " ms");
  if (result != CURLE_OK) {
    std::string message = errorBuffer_[0] ? errorBuffer_.get() : curl_easy_strerror(result);
    if (result == CURLE_GOT_NOTHING) throw EHTTPNoResponse(message);
    throw EHTTPClient(message);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) throw EHTTPClient("Unexpected response status code: " + std::to_string(status));
}

std::string THttpClient::Get(const std::string& url) {
  std::string body;
  Get(url, [&body](const char* data, size_t size) { body.append(data, size); });
  return body;
}
