// Chunked uploads as a substitute node takes them: POST /api/files/upload-chunk
// (a new file) and POST /api/files/<id>/content-chunk (new content of a file,
// guarded by "x-expected-sha256"), one multipart part each. Parts are kept per
// upload id until the final part commits them: the file goes into the given
// content stores and the answer is the new file's record. A final part of an
// upload already committed answers the same record again. Faults: the node can
// forget the parts it holds ("Загрузка не начата") and lose the answer to a
// final part after committing it. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testnode/content.h"
#include "testnode/node.h"

namespace velkor::testnode {

class Uploads : public std::enable_shared_from_this<Uploads> {
 public:
  // Committed files go into every store (the first one guards replacements).
  static std::shared_ptr<Uploads> New(std::vector<std::shared_ptr<Content>> stores);

  void Attach(Node& node);
  Answer Serve(const Request& r);

  // The answers to the next n final parts never come (the node waits until
  // Release or Close) although the upload is committed: the client cannot tell
  // whether the commit happened.
  void LoseFinalAnswers(int n);
  // Drops the parts of every upload in progress.
  void Forget();

  // One part as received.
  struct Part {
    std::string uploadId, fileName, parentId, mimeType;
    int64_t index = -1, total = -1, fileSize = -1;
    size_t bytes = 0;
    bool executable = false;
    std::string target;  // the file id of a content replacement, "" for a new file
  };
  std::vector<Part> Parts() const;
  // Who takes a finished upload instead of the stores alone (a tree): given the
  // first part, the target, the request's expected version and the content; an
  // answer of 200 is the record, anything else the refusal sent to the client.
  // The stores are the commit's to fill (before the change is told).
  using CommitFn = std::function<Answer(const Part& first, const std::string& target,
                                        const std::string& expected, std::shared_ptr<const std::string> bytes,
                                        const std::string& sha256)>;
  void SetCommit(CommitFn fn);

  // The records of committed files, in order.
  std::vector<nlohmann::json> Committed() const;

 private:
  explicit Uploads(std::vector<std::shared_ptr<Content>> stores) : stores_(std::move(stores)) {}
  struct Open {
    Part first;
    std::map<int64_t, std::string> data;
  };

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Content>> stores_;
  CommitFn commit_;
  std::map<std::string, Open> open_;
  std::map<std::string, nlohmann::json> done_;  // by upload id
  std::vector<nlohmann::json> committed_;
  std::vector<Part> parts_;
  int lose_ = 0;
  uint64_t nextId_ = 1;
};

}  // namespace velkor::testnode
