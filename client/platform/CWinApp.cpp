#include "CWinApp.h"

#include <QDir>
#include <QSettings>

QString UserConfigFolder()
{
    QString folder = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!folder.isEmpty() && QDir::isAbsolutePath(folder))
        return folder;
    return QDir::homePath() + "/.config";
}

CWinApp::CWinApp() = default;
CWinApp::~CWinApp() = default;

void CWinApp::SetRegistryKey(const QString& maker, const QString& product)
{
    m_maker = maker;
    m_product = product;
    m_profile.reset();
}

QString CWinApp::ProfilePath() const
{
    return UserConfigFolder() + "/" + m_maker + "/" + m_product + ".conf";
}

// Opened on first use, so that a test's XDG_CONFIG_HOME set after construction counts.
QSettings& CWinApp::Profile() const
{
    if (!m_profile)
        m_profile = std::make_unique<QSettings>(ProfilePath(), QSettings::IniFormat);
    return *m_profile;
}

uint32_t CWinApp::GetProfileInt(const QString& section, const QString& entry, uint32_t defaultValue) const
{
    bool ok = false;
    const uint32_t value = Profile().value(section + "/" + entry).toUInt(&ok);
    return ok ? value : defaultValue;
}

QString CWinApp::GetProfileString(const QString& section, const QString& entry, const QString& defaultValue) const
{
    const QVariant value = Profile().value(section + "/" + entry);
    return value.isValid() ? value.toString() : defaultValue;
}

bool CWinApp::WriteProfileValue(const QString& section, const QString& entry, const QVariant& value)
{
    Profile().setValue(section + "/" + entry, value);
    Profile().sync();
    return Profile().status() == QSettings::NoError;
}

bool CWinApp::WriteProfileInt(const QString& section, const QString& entry, uint32_t value)
{
    return WriteProfileValue(section, entry, value);
}

bool CWinApp::WriteProfileString(const QString& section, const QString& entry, const QString& value)
{
    return WriteProfileValue(section, entry, value);
}
