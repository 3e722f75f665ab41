#pragma once
#include <memory>

#include "ConfSection.h"
#include "ItemList.h"
#include "String.h"
#include "XmlDocument.h"

class ConfActions;
class ConfCommand;
class ConfVariable;

// The configuration tree (sections of items) and, for an XML file, its document.
class Configuration {
public:
    explicit Configuration(const String& fileName) : m_fileName(fileName) {}
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    ConfSection* findSection(const char* name) const;
    ConfSection* findOrAddSection(const char* name);
    ConfItem* findByObject(const void* object) const;

    // Reading. The readers fill the tree and apply the settings (applySettings); the run
    // sequence applies the rest (applyObjects) once it holds the single-instance lock.
    bool readXMLConfig(ConfActions* actions);
    bool readTXTConfig(ConfActions* actions);
    ConfItem* parseLine(const char* line);
    void loadXmlElement(const XmlNode& element);

    // Applying, in the fixed order of sections. applySettings takes the variables of
    // parameters and initiators that have no effect outside the process; applyObjects all the
    // rest (iSnsServer, plug-ins, devices, permissions, notifications, acl).
    void applySettings(ConfActions* actions);
    void applyObjects(ConfActions* actions);

    // Writing back into the XML document; every change is saved at once.
    bool save();
    void saveVariable(ConfVariable* variable, const String& section);
    // False, with the log line that changes are not saved, for a text configuration.
    bool canSave() const;
    // The root element `configuration` and one of its groups; null when missing.
    XmlNode configurationElement() const;
    XmlNode groupElement(const char* group) const;
    // One of the root's groups, created when missing, so that a change answered as done is in
    // the file; null without a root element.
    XmlNode madeGroupElement(const char* group);

    // Access control (XML only).
    bool checkAccess(const char* initiator, const char* device) const;
    void getAclTable(ItemList& rows) const;
    void removeAclEntry(const char* device);

    ItemList m_sections;
    String m_fileName;
    ConfSection* m_current = nullptr;

private:
    bool loadXmlConfig(ConfActions* actions);
    bool loadTxtConfig(ConfActions* actions);
    void applyPassword(ConfVariable& variable, ConfActions* actions);
    void saveDigestedPassword();
    void applySteps(ConfActions* actions, bool settingsOnly);

    std::unique_ptr<XmlDocument> m_document;
    bool m_passwordUnsaved = false;
};

// Reads the file by its extension (".cfg" XML, ".conf" text) and applies its settings.
bool readConfig(Configuration& configuration, ConfActions* actions);
