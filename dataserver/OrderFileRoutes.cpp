/*
 * Adds two download routes: paths under "/files/" are streamed from the files folder, and a
 * cloud-disk style endpoint streams files from the cloud disk folder. The cloud endpoint first
 * checks an access token, the "method" parameter and a path prefix, and refuses in the service's
 * JSON error form. One CloudDisk is shared by its route's handler, so its request-id counter runs
 * across all requests.
 */
#include "dataserver/OrderFileRoutes.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "dataserver/CloudTokens.h"
#include "dataserver/FileServing.h"

namespace tessaro::dataserver {
namespace {

// The cloud disk's refusals: an HTTP status and the service's JSON error
// form, so the client meets the answers the real service gives.
struct CloudError {
    int status;
    int code;
    const char* text;
};

constexpr CloudError kTokenInvalid{401, 110, "Access token invalid or no longer valid"};
constexpr CloudError kUnsupportedMethod{400, 3, "Unsupported openapi method"};
constexpr CloudError kOutsideAppFolder{403, 31064, "file is not authorized"};
constexpr CloudError kFileMissing{404, 31066, "file does not exist"};

void ServeFromFolder(DataServer& server, const std::string& folder, const std::string& name,
                     const httplib::Request& request, httplib::Response& response) {
    // An empty folder setting yields an empty descriptor, so every name is answered as missing.
    platform::UniqueFd file = folder.empty() ? platform::UniqueFd() : OpenBelow(folder, name);
    if (!file) {
        SendFileMissing(response);
        return;
    }
    StreamFile(std::move(file), request, response, server.Digests());
}

class CloudDisk {
  public:
    explicit CloudDisk(DataServer& server)
        : FServer(server), FTokens(CloudTokenKey::Load(server)) {}

    void Serve(const httplib::Request& request, httplib::Response& response) {
        if (!FTokens.Valid(request.get_param_value("access_token"),
                           std::chrono::system_clock::now())) {
            // The checks run in this order: a request with a bad token and a wrong method gets
            // 401, not 400.
            return Refuse(kTokenInvalid, response);
        }
        if (request.get_param_value("method") != "download") {
            return Refuse(kUnsupportedMethod, response);
        }
        const std::string path = request.get_param_value("path");
        const std::string prefix = kCloudAppFolder;
        // compare gives zero only when path begins with the prefix; a path shorter than the prefix
        // is refused too.
        if (path.compare(0, prefix.size(), prefix) != 0) {
            return Refuse(kOutsideAppFolder, response);
        }
        const std::string& folder = FServer.Settings().cloudDiskFolder;
        // The prefix is cut off, so the rest of the path is the name looked up below
        // cloudDiskFolder.
        platform::UniqueFd file =
            folder.empty() ? platform::UniqueFd() : OpenBelow(folder, path.substr(prefix.size()));
        if (!file) {
            return Refuse(kFileMissing, response);
        }
        StreamFile(std::move(file), request, response, FServer.Digests());
    }

  private:
    void Refuse(const CloudError& error, httplib::Response& response) {
        response.status = error.status;
        // For example, kFileMissing with counter 7 gives status 404 and
        // {"error_code":31066,"error_msg":"file does not exist","request_id":7}; the atomic
        // increment gives concurrent refusals distinct ids.
        response.set_content(R"({"error_code":)" + std::to_string(error.code) +
                                 R"(,"error_msg":")" + error.text + R"(","request_id":)" +
                                 std::to_string(FNextRequestId++) + "}",
                             "application/json");
    }

    DataServer& FServer;
    const CloudTokenKey FTokens;
    // Every answer of the service carries a request id of its own.
    std::atomic<std::uint64_t> FNextRequestId{
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};

}  // namespace

void AddOrderFileRoutes(DataServer& server) {
    server.AddFileRoute(R"(/files/(.+))",
                        [&server](const httplib::Request& request, httplib::Response& response) {
                            // matches[1] is the regex capture, the part of the path after
                            // "/files/".
                            ServeFromFolder(server, server.Settings().filesFolder,
                                            request.matches[1], request, response);
                        });
    // The handler holds a copy of the shared_ptr, keeping the CloudDisk alive as long as the
    // route.
    auto cloud = std::make_shared<CloudDisk>(server);
    server.AddFileRoute("/rest/2.0/pcs/file",
                        [cloud](const httplib::Request& request, httplib::Response& response) {
                            cloud->Serve(request, response);
                        });
}

}  // namespace tessaro::dataserver
