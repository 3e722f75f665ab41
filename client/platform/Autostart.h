#pragma once

#include <QString>

// Start with the desktop session, in place of the machine's Run key: an XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<name>.desktop whose Exec runs the program.
namespace Autostart {

QString EntryPath(const QString& name);
bool Exists(const QString& name);
bool Write(const QString& name, const QString& programPath);
bool Remove(const QString& name);

// The program path as one quoted argument of Exec, escaped by the Desktop Entry rules: inside
// the quotes ", `, $ and \ take a backslash, % is doubled, and the string rule then doubles
// every backslash again.
QString ExecValue(const QString& programPath);

}
