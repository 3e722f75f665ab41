#pragma once

#include <QString>
#include <cstdint>
#include <memory>

class QSettings;
class QVariant;

// The application base: the per-user profile, in place of the registry's
// Software\<maker>\<product>, as an INI file $XDG_CONFIG_HOME/<maker>/<product>.conf.
class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();

    void SetRegistryKey(const QString& maker, const QString& product);
    QString ProfilePath() const;

    uint32_t GetProfileInt(const QString& section, const QString& entry, uint32_t defaultValue) const;
    QString GetProfileString(const QString& section, const QString& entry, const QString& defaultValue) const;
    bool WriteProfileInt(const QString& section, const QString& entry, uint32_t value);
    bool WriteProfileString(const QString& section, const QString& entry, const QString& value);

private:
    QSettings& Profile() const;
    bool WriteProfileValue(const QString& section, const QString& entry, const QVariant& value);

    QString m_maker;
    QString m_product;
    mutable std::unique_ptr<QSettings> m_profile;
};

// $XDG_CONFIG_HOME, else ~/.config.
QString UserConfigFolder();
