<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en_US">
<context>
    <name>corvida::CloseButton</name>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
</context>
<context>
    <name>corvida::CorvidaApp</name>
    <message>
        <source>Corvida</source>
        <translation>科维达</translation>
    </message>
</context>
<context>
    <name>corvida::LanguageSelector</name>
    <message>
        <source>Language</source>
        <translation>语言</translation>
    </message>
    <message>
        <source>System default</source>
        <translation>系统默认</translation>
    </message>
</context>
<context>
    <name>corvida::SettingsForm</name>
    <message>
        <source>API key is required.</source>
        <translation>需要 API Key。</translation>
    </message>
    <message>
        <source>Model is required.</source>
        <translation>需要选择模型。</translation>
    </message>
</context>
</TS>
