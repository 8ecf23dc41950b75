/*
 * Puts fetch::Fetcher behind the ImageFetcher interface, so a unit's steps can run against any
 * implementation of it; each call is forwarded with its arguments unchanged and the answer is
 * returned as it came.
 */
#include "processing/image_fetcher.h"

#include <utility>

namespace norvelle::processing {
namespace {

class NetworkFetcher : public ImageFetcher {
public:
    NetworkFetcher(const fetch::FetchOptions& options, std::shared_ptr<fetch::Network> network)
        : fetcher_(options, std::move(network)) {}
    fetch::ProbeAnswer probe(const std::string& url) override { return fetcher_.probe(url); }
    fetch::DownloadResult download(const std::string& url, const std::string& target,
                                   const std::optional<fetch::ProbeAnswer>& known) override {
        return fetcher_.download_image(url, target, known);
    }

private:
    // Held by value, so one NetworkFetcher carries one fetcher for its whole life.
    fetch::Fetcher fetcher_;
};

}  // namespace

std::unique_ptr<ImageFetcher> make_network_fetcher(const fetch::FetchOptions& options,
                                                   std::shared_ptr<fetch::Network> network) {
    return std::make_unique<NetworkFetcher>(options, std::move(network));
}

}  // namespace norvelle::processing
