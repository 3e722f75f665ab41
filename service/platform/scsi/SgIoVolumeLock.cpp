#include "SgIoVolumeLock.h"

#include <cerrno>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "SystemText.h"

bool SgIoVolumeLock::dismount(std::string& error)
{
    // Not mounted while locked; what is left are the cached blocks, stale once others write.
    if (ioctl(m_fd.get(), BLKFLSBUF, 0) < 0) {
        error = systemText(errno);
        return false;
    }
    return true;
}
