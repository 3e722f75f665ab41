#pragma once
#include <cstdint>
#include <string>

// What an image outside every image folder may be: the drive map names files only, the
// image-file provider disks too.
enum class ImageKinds { FileOnly, FileOrDisk };

// The open image file of a virtual drive. Reads and writes take their offset with them
// (pread/pwrite), so several threads use one descriptor without a lock.
class ImageFile {
public:
    ImageFile() = default;
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // A regular file, or with FileOrDisk a disk's block device, which is opened exclusively. A
    // path that names one of `folders` (ImageFolders) must be a regular file lying beneath it by
    // its real path. False with error set (naming the file) when it cannot be opened.
    bool open(const std::string& path, bool writable, const std::string& folders, ImageKinds kinds,
              std::string& error);
    bool isOpen() const { return m_fd >= 0; }
    uint64_t size() const { return m_size; }

    // 0, or the errno of the failure (EIO for an image that ends early).
    int readAt(void* data, uint64_t bytes, uint64_t offset) const;
    int writeAt(const void* data, uint64_t bytes, uint64_t offset) const;
    int sync() const;

private:
    int m_fd = -1;
    uint64_t m_size = 0;
};
