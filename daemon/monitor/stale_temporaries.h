#pragma once
// Temporaries of the store's atomic writer that a killed process left in the store folders: each
// ".<THUMBPRINT>.cer.XXXXXX" or ".<THUMBPRINT>.props.XXXXXX" holds a certificate or its container
// pointer and is never renamed into place. Removed at start-up, under each store's lock so that no
// write in progress loses its temporary.

#include <cstddef>
#include <string_view>

namespace cv5::daemon {

// A name the store's writer gives its temporaries.
bool isStoreTemporaryName(std::string_view name);

// Removes the user's own stale temporaries from the four stores; the number removed.
std::size_t removeStaleStoreTemporaries();

} // namespace cv5::daemon
