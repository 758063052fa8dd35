// The web-seed mirror of a hosting task: the picked files uploaded to a
// saved S3-compatible storage profile, each with a presigned download URL
// that receivers pull chunks from instead of from this computer.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::s3 {
struct Profile;
}

namespace zorva::webd {

// How long the presigned URLs of a mirror work: one day.
inline constexpr std::uint64_t kMirrorUrlSecs = 86400;

// The profile a mirror asks for: the first, in file order, whose name equals
// `wanted` without regard to ASCII case, or whose id equals it exactly.
const s3::Profile* find_mirror_profile(const std::vector<s3::Profile>& profiles, std::string_view wanted);

// Mirrors the regular files among `paths` (links followed; folders and
// names that are not UTF-8 are left out) to the profile `wanted` (trimmed,
// not empty): each uploaded under the profile's prefix by its name, one
// after another, then signed. A second file of a name already mirrored is
// left to the peer link (its object would replace the first one's). The
// web seeds by file name, or the first failure's text: the loader's, "no S3
// integration named '<wanted>'", the secret reader's, the client's, "no
// regular files to mirror (folders aren't mirrored yet)", "web-seed
// mirroring needs an S3 backend (presigned URLs)", an upload's or the
// signing's. Objects uploaded before a failure stay in the bucket.
rt::Awaitable<Result<std::map<std::string, std::string>>> mirror_to_storage(std::string wanted,
                                                                            std::vector<std::string> paths);

}  // namespace zorva::webd
