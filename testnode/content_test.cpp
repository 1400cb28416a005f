/*
 * Checks Content and Uploads over real HTTP: libcurl requests go to a Node with their routes
 * attached, and the answers are compared with what the store holds. The fixture gives each test a
 * new node and store, with f1 holding ten digits that equal their own offsets, so a body shows at
 * once which range was served. Faults are set just before the request they are meant for, because
 * the next GET takes them.
 */
#include "testnode/content.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "testnode/uploads.h"

namespace velkor::testnode {
namespace {

struct Got {
  long status = 0;
  std::string body, headers;
  CURLcode code = CURLE_OK;
};

Got fetch(const std::string& url, const std::string& range = "", bool head = false) {
  Got g;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // libcurl puts "bytes=" in front itself, so callers pass only "4-" or "2-3".
  if (!range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  if (head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. Returning s * n reports all bytes as taken; a smaller number would abort the transfer.
  auto append = +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  };
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &g.body);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &g.headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
  g.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &g.status);
  curl_easy_cleanup(c);
  return g;
}

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = *Node::Start();
    store_ = Content::New();
    store_->Attach(*node_);
    store_->Put("f1", "0123456789");
  }
  std::string url(const std::string& id, const std::string& query = "") {
    return node_->Address() + "/api/files/" + id + "/download" + query;
  }
  std::unique_ptr<Node> node_;
  std::shared_ptr<Content> store_;
};

TEST_F(ContentTest, WholeRangesAndHead) {
  auto g = fetch(url("f1"));
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "0123456789");
  EXPECT_NE(g.headers.find("X-File-Sha256: 84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882"),
            std::string::npos);
  g = fetch(url("f1"), "4-");
  EXPECT_EQ(g.status, 206);
  EXPECT_EQ(g.body, "456789");
  EXPECT_NE(g.headers.find("Content-Range: bytes 4-9/10"), std::string::npos);
  g = fetch(url("f1"), "2-3");
  EXPECT_EQ(g.body, "23");
  // Offset 10 is the first one past the ten bytes, so there is nothing to serve.
  g = fetch(url("f1"), "10-");
  EXPECT_EQ(g.status, 416);
  g = fetch(url("f1"), "", true);
  EXPECT_EQ(g.status, 200);
  EXPECT_NE(g.headers.find("Content-Length: 10"), std::string::npos) << g.headers;
  // The four are the GETs: whole, "4-", "2-3" and the refused "10-". The HEAD is not counted.
  EXPECT_EQ(store_->Downloads(), 4u);
}

TEST_F(ContentTest, LocalCopiesPeersAndTrash) {
  auto other = Content::New();
  auto node2 = *Node::Start();
  other->Attach(*node2);
  // The store of node2 is empty, so the body fetched next can only come from store_.
  other->SetPeers({store_});
  auto base = node2->Address() + "/api/files/f1/download";
  EXPECT_EQ(fetch(base).body, "0123456789");
  auto g = fetch(base + "?local=1");
  EXPECT_EQ(g.status, 409);
  EXPECT_NE(g.body.find("not_on_node"), std::string::npos);
  EXPECT_EQ(fetch(url("nope")).status, 404);
  store_->Put("t1", "trashed", true);
  // The id exists but is trashed, so the plain path must not find it.
  EXPECT_EQ(fetch(url("t1")).status, 404);
  EXPECT_EQ(fetch(node_->Address() + "/api/files/trash/t1/download").body, "trashed");
}

TEST_F(ContentTest, Faults) {
  store_->SetFaults({.extra = "XY"}, 1);
  EXPECT_EQ(fetch(url("f1")).body, "0123456789XY");
  EXPECT_EQ(fetch(url("f1")).body, "0123456789");  // only once
  store_->SetFaults({.cutAfter = 4}, 1);
  auto g = fetch(url("f1"));
  // The announced length is 10 but the connection closes after 4 bytes; libcurl reports an error
  // and the bytes that arrived stay in the body.
  EXPECT_NE(g.code, CURLE_OK);
  EXPECT_EQ(g.body, "0123");
  store_->SetFaults({.rangeShift = 2}, 1);
  g = fetch(url("f1"), "4-");
  EXPECT_EQ(g.body, "6789");
  EXPECT_NE(g.headers.find("Content-Range: bytes 6-9/10"), std::string::npos);
  // Only the headers are wrong here; the body is still the right range from offset 4.
  store_->SetFaults({.hashHeader = "", .contentRange = "bytes 0-9/10"}, 1);
  g = fetch(url("f1"), "4-");
  EXPECT_EQ(g.body, "456789");
  EXPECT_EQ(g.headers.find("X-File-Sha256"), std::string::npos);
  EXPECT_NE(g.headers.find("Content-Range: bytes 0-9/10"), std::string::npos);
  store_->SetFaults({.ignoreRange = true}, 1);
  g = fetch(url("f1"), "4-");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "0123456789");
}

TEST_F(ContentTest, UploadPartsCommitIntoTheStore) {
  auto up = Uploads::New({store_});
  up->Attach(*node_);
  // Sends one part as a multipart form: the given fields first, then the bytes as a file field
  // named "chunk". curl_mime_data copies its input, so the form does not depend on the arguments
  // afterwards.
  auto post = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> fields,
                  const std::string& data) {
    CURL* c = curl_easy_init();
    curl_mime* m = curl_mime_init(c);
    for (auto& [k, v] : fields) {
      auto* p = curl_mime_addpart(m);
      curl_mime_name(p, k.c_str());
      curl_mime_data(p, v.c_str(), v.size());
    }
    auto* p = curl_mime_addpart(m);
    curl_mime_name(p, "chunk");
    curl_mime_filename(p, "a.txt");
    curl_mime_data(p, data.data(), data.size());
    std::string out;
    std::string url = node_->Address() + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, m);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
      static_cast<std::string*>(ud)->append(p, s * n);
      return s * n;
    });
    curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_mime_free(m);
    curl_easy_cleanup(c);
    return std::make_pair(status, out);
  };
  // Part 1 arrives before part 0 and is refused, since nothing has started upload "u" yet.
  auto r = post("/api/files/upload-chunk", {{"uploadId", "u"}, {"chunkIndex", "1"}, {"totalChunks", "2"}}, "zz");
  EXPECT_EQ(r.first, 400);
  EXPECT_NE(r.second.find("Загрузка не начата"), std::string::npos);
  r = post("/api/files/upload-chunk",
           {{"uploadId", "u"}, {"chunkIndex", "0"}, {"totalChunks", "2"}, {"fileSize", "5"}, {"fileName", "a.txt"}},
           "abc");
  EXPECT_EQ(r.second, R"({"chunkIndex":0,"ok":true,"totalChunks":2})");
  // The last part completes the file, 3 + 2 = 5 bytes, and is answered with the file's record
  // instead of a part's receipt.
  r = post("/api/files/upload-chunk", {{"uploadId", "u"}, {"chunkIndex", "1"}, {"totalChunks", "2"}}, "de");
  ASSERT_EQ(r.first, 200);
  auto e = nlohmann::json::parse(r.second);
  EXPECT_EQ(e["name"], "a.txt");
  EXPECT_EQ(e["size"], 5);
  auto copy = store_->Get(e["id"]);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy->bytes, "abcde");
  EXPECT_EQ(e["sha256"], copy->sha256);
  // The final part again: the same record, no second file.
  r = post("/api/files/upload-chunk", {{"uploadId", "u"}, {"chunkIndex", "1"}, {"totalChunks", "2"}}, "de");
  EXPECT_EQ(nlohmann::json::parse(r.second)["id"], e["id"]);
  EXPECT_EQ(up->Committed().size(), 1u);
  // Every post counts as a part: the refused one, part 0, part 1 and part 1 again.
  EXPECT_EQ(up->Parts().size(), 4u);
  // The log keeps the form without the file bytes.
  auto log = node_->Log();
  ASSERT_FALSE(log.empty());
  // The last request logged is the repeated part 1, whose two bytes "de" remain only as a size.
  auto* chunk = log.back().Form("chunk");
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->size, 2u);
  EXPECT_TRUE(chunk->content.empty());
}

}  // namespace
}  // namespace velkor::testnode
