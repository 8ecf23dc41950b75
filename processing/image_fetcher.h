#pragma once
// What a unit's steps ask of the network. The job gives each worker one of
// its own over the run's options and network loop; tests give their own.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fetch/fetch.h"

namespace norvelle::processing {

class ImageFetcher {
public:
    virtual ~ImageFetcher() = default;
    // As fetch::Fetcher's: neither fails outward.
    virtual fetch::ProbeAnswer probe(const std::string& url) = 0;
    virtual fetch::DownloadResult download(const std::string& url, const std::string& target,
                                           const std::optional<fetch::ProbeAnswer>& known) = 0;
};

// Makes one fetcher for one thread; `network` may be empty (one connection of its own).
using FetcherMaker =
    std::function<std::unique_ptr<ImageFetcher>(const fetch::FetchOptions& options, std::shared_ptr<fetch::Network> network)>;

// The real one: a fetch::Fetcher.
std::unique_ptr<ImageFetcher> make_network_fetcher(const fetch::FetchOptions& options,
                                                   std::shared_ptr<fetch::Network> network);

}  // namespace norvelle::processing
