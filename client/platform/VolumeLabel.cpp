#include "VolumeLabel.h"

#include "RuntimeFolder.h"

#include <QByteArray>
#include <QFile>

namespace {

constexpr qint64 SectorSize = 2048;
constexpr qint64 FirstDescriptor = 16;
constexpr int MostDescriptors = 64;
constexpr int LabelOffset = 40;
constexpr int LabelSize = 32;
constexpr int EscapeOffset = 88;

bool isJoliet(const QByteArray& sector)
{
    QByteArray escape = sector.mid(EscapeOffset, 3);
    return escape == "%/@" || escape == "%/C" || escape == "%/E";
}

QString primaryLabel(const QByteArray& sector)
{
    QByteArray bytes = sector.mid(LabelOffset, LabelSize);
    int end = bytes.indexOf('\0');
    return QString::fromLatin1(end < 0 ? bytes : bytes.left(end)).trimmed();
}

QString jolietLabel(const QByteArray& sector)
{
    QString label;
    for (int i = LabelOffset; i + 1 < LabelOffset + LabelSize; i += 2) {
        char16_t unit = char16_t(uint8_t(sector[i]) << 8 | uint8_t(sector[i + 1]));
        if (unit == 0)
            break;
        label += QChar(unit);
    }
    return label.trimmed();
}

}

QString ReadVolumeLabel(const QString& mediumPath)
{
    QFile file(mediumPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString primary;
    for (int i = 0; i < MostDescriptors; ++i) {
        if (!file.seek((FirstDescriptor + i) * SectorSize))
            break;
        QByteArray sector = file.read(SectorSize);
        if (sector.size() < SectorSize || sector.mid(1, 5) != "CD001")
            break;
        uint8_t type = uint8_t(sector[0]);
        if (type == 255)
            break;
        if (type == 2 && isJoliet(sector))
            return jolietLabel(sector);
        if (type == 1 && primary.isNull())
            primary = primaryLabel(sector);
    }
    return primary.isNull() ? QString("") : primary;
}

QString GetVolumeLabel(QChar letter)
{
    return ReadVolumeLabel(DriveMediumPath(letter));
}
