/*
 * Builds the default slice from whatever handle the concrete directory's get_file_handle returns;
 * a failed lookup is passed to the caller.
 */
#include "fulmex/src/directory/directory.h"

namespace fulmex::directory {

DirResult<ownedbytes::FileSlice, OpenReadError> Directory::open_read(
    const std::filesystem::path& path) const {
  VORN_ASSIGN_OR_RETURN(std::shared_ptr<const ownedbytes::FileHandle> handle,
                        get_file_handle(path));
  return ownedbytes::FileSlice(std::move(handle));
}

}  // namespace fulmex::directory
