// Walks the wizard offscreen against the initiator library and prints what its pages show, for
// the end-to-end peer test. "add": the first page's rows as "host address port device", then the
// row of drive E mounted and the finish page's headline, result and details once the letter is
// known. "remove": the remove wizard for the local device of that name, its summary and its
// finish page. The scan sends broadcasts, so it refuses to run in the network namespace whose
// inode the caller passes (the machine's own).
#include "CListCtrl.h"
#include "CPSQuenfar.h"
#include "CQuenfarApp.h"
#include "LanguageRegistry.h"
#include "MorvikInitiator.h"
#include "QtTestApp.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr int WaitMs = 60000;

void print(const QString& text)
{
    std::printf("%s\n", text.toUtf8().constData());
}

void printFinish(CPSQuenfar& sheet)
{
    CWFinish& page = sheet.m_finish;
    print("headline: " + page.findChild<QLabel*>("IDC_STATIC_FINISH_MESSAGE")->text());
    print("result: " + page.findChild<QLabel*>("IDC_STATIC_FINISH_RESULT")->text());
    if (page.findChild<QPlainTextEdit*>("IDC_EDIT_FINISH_DETAILS")->isVisible())
        print(page.DetailsText().replace("\r\n", "\n"));
}

int add()
{
    CPSQuenfar sheet(GetPhrase("IDS_APP_NAME"), 0);
    theApp.m_pWizard = &sheet;
    sheet.m_nMode = WIZARD_MODE_ADD;
    if (!sheet.Create())
        return 1;
    CWRemoteLocation& page = sheet.m_remoteLocation;
    if (!QTest::qWaitFor([&page] { return !page.IsBusy(); }, WaitMs))
        return 1;
    auto* list = static_cast<CListCtrl*>(page.findChild<QWidget*>("IDC_LIST_REMOTE_DEVICES"));
    int chosen = -1;
    for (int row = 0; row < list->GetItemCount(); ++row) {
        QStringList columns;
        for (int column = 0; column < 4; ++column)
            columns << list->GetItemText(row, column);
        print("row: " + columns.join(' '));
        if (list->GetItemText(row, 3).startsWith("(E:)"))
            chosen = row;
    }
    if (chosen < 0)
        return 1;
    list->SetSelectionMark(chosen);
    sheet.PressButton(ID_WIZNEXT);
    if (sheet.GetActivePage() != &sheet.m_finish)
        return 1;
    CWFinish& finish = sheet.m_finish;
    if (!QTest::qWaitFor([&finish] { return !finish.IsBusy(); }, WaitMs))
        std::fprintf(stderr, "client_wizard_drive: the mount did not end\n");
    // The letter comes once the medium is ready; the page looks again every second.
    if (finish.IsUpdating() &&
        !QTest::qWaitFor([&finish] { return finish.DetailsText().contains(":\\"); }, WaitMs))
        std::fprintf(stderr, "client_wizard_drive: no drive letter came\n");
    printFinish(sheet);
    sheet.PressButton(ID_WIZFINISH);
    return 0;
}

int removeDevice(const char* name)
{
    DeviceListBuffer buffer {};
    uint32_t count = 0;
    uint32_t status = 0;
    if (theApp.m_pInitiator->DeviceListQueryLocal(buffer.data(), DeviceListBufferSize, &count, &status) != 0)
        return 1;
    for (const DeviceEntry& record : RecordsOf(buffer, count)) {
        if (std::strcmp(record.name, name) != 0)
            continue;
        CPSQuenfar sheet(GetPhrase("IDS_APP_NAME"), 2);
        sheet.m_nMode = WIZARD_MODE_REMOVE;
        sheet.m_device = record;
        if (!sheet.Create())
            return 1;
        print("summary: " + QString(sheet.m_summary.SummaryText()).replace("\r\n", " | "));
        sheet.PressButton(ID_WIZNEXT);
        CWFinish& finish = sheet.m_finish;
        if (!QTest::qWaitFor([&finish] { return !finish.IsBusy(); }, WaitMs))
            std::fprintf(stderr, "client_wizard_drive: the removal did not end\n");
        printFinish(sheet);
        sheet.PressButton(ID_WIZFINISH);
        return 0;
    }
    return 1;
}

}

int main(int argc, char** argv)
{
    struct stat own {};
    bool usage = argc < 3 || (std::strcmp(argv[2], "add") != 0 && std::strcmp(argv[2], "remove") != 0) ||
                 (std::strcmp(argv[2], "remove") == 0 && argc != 4);
    if (usage || ::stat("/proc/self/ns/net", &own) != 0 || own.st_ino == std::strtoull(argv[1], nullptr, 10)) {
        std::fprintf(stderr, "usage: client_wizard_drive <inode of the outer network namespace> add|remove <name>,"
                             " run inside another\n");
        return 2;
    }
    testApplication();
    LoadStartupLanguages();
    SelectLanguage("English");
    CMorvikInitiator initiator;
    if (initiator.UpStartEx(nullptr, 0) != 0) {
        std::fprintf(stderr, "client_wizard_drive: the initiator library did not start\n");
        return 1;
    }
    theApp.m_pInitiator = &initiator;
    int result = std::strcmp(argv[2], "add") == 0 ? add() : removeDevice(argv[3]);
    std::fflush(stdout);
    return result;
}
