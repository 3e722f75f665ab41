// Logs in the given number of sessions to one target and keeps them idle for a while, so the
// benchmark can read what an idle session costs the service.
// Usage: iscsi_hold_sessions <iscsi-url> <sessions> <seconds>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: iscsi_hold_sessions <iscsi-url> <sessions> <seconds>\n");
        return 2;
    }
    int count = std::atoi(argv[2]);
    int seconds = std::atoi(argv[3]);
    std::vector<iscsi_context*> sessions;
    for (int i = 0; i < count; ++i) {
        std::string name = "iqn.2026-12.example.bench:idle" + std::to_string(i);
        iscsi_context* iscsi = iscsi_create_context(name.c_str());
        iscsi_url* url = iscsi_parse_full_url(iscsi, argv[1]);
        if (!url) {
            std::fprintf(stderr, "iscsi_hold_sessions: %s\n", iscsi_get_error(iscsi));
            return 1;
        }
        iscsi_set_targetname(iscsi, url->target);
        iscsi_set_session_type(iscsi, ISCSI_SESSION_NORMAL);
        iscsi_set_header_digest(iscsi, ISCSI_HEADER_DIGEST_NONE);
        if (iscsi_full_connect_sync(iscsi, url->portal, url->lun) != 0) {
            std::fprintf(stderr, "iscsi_hold_sessions: session %d: %s\n", i, iscsi_get_error(iscsi));
            return 1;
        }
        iscsi_destroy_url(url);
        sessions.push_back(iscsi);
    }
    std::printf("%d sessions logged in\n", count);
    std::fflush(stdout);
    sleep(unsigned(seconds));
    for (iscsi_context* iscsi : sessions) {
        iscsi_logout_sync(iscsi);
        iscsi_destroy_context(iscsi);
    }
    return 0;
}
