// Ejects or loads the medium of a drive through a session of its own (START STOP UNIT), so a
// test can change the medium under pellan's kept session.
// Usage: iscsi_start_stop <iscsi-url> eject|load
#include <cstdio>
#include <cstring>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[2], "eject") != 0 && std::strcmp(argv[2], "load") != 0)) {
        std::fprintf(stderr, "usage: iscsi_start_stop <iscsi-url> eject|load\n");
        return 2;
    }
    iscsi_context* iscsi = iscsi_create_context("iqn.2026-12.example.test:start-stop");
    iscsi_url* url = iscsi ? iscsi_parse_full_url(iscsi, argv[1]) : nullptr;
    if (!url) {
        std::fprintf(stderr, "iscsi_start_stop: bad URL\n");
        return 1;
    }
    iscsi_set_targetname(iscsi, url->target);
    iscsi_set_session_type(iscsi, ISCSI_SESSION_NORMAL);
    if (iscsi_full_connect_sync(iscsi, url->portal, url->lun) != 0) {
        std::fprintf(stderr, "iscsi_start_stop: login: %s\n", iscsi_get_error(iscsi));
        return 1;
    }
    int start = std::strcmp(argv[2], "load") == 0;
    bool done = false;
    // The first command may meet the drive's power-on unit attention.
    for (int attempt = 0; attempt < 3 && !done; ++attempt) {
        scsi_task* task = iscsi_startstopunit_sync(iscsi, url->lun, 0, 0, 0, 0, 1, start);
        done = task && task->status == SCSI_STATUS_GOOD;
        if (task)
            scsi_free_scsi_task(task);
    }
    iscsi_logout_sync(iscsi);
    iscsi_destroy_url(url);
    iscsi_destroy_context(iscsi);
    if (!done)
        std::fprintf(stderr, "iscsi_start_stop: START STOP UNIT failed\n");
    return done ? 0 : 1;
}
