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
    <name>corvida::PageKit</name>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>清除</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>复制</translation>
    </message>
    <message>
        <source>Copied to clipboard.</source>
        <translation>已复制到剪贴板。</translation>
    </message>
    <message>
        <source>Message:</source>
        <translation>消息：</translation>
    </message>
</context>
<context>
    <name>corvida::StudentHomePage</name>
    <message>
        <source>Student: </source>
        <translation>学生：</translation>
    </message>
    <message>
        <source>Marketplace</source>
        <translation>课程市场</translation>
    </message>
    <message>
        <source>No assigned courses.</source>
        <translation>暂无分配课程。</translation>
    </message>
    <message>
        <source>Not logged in.</source>
        <translation>未登录。</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>corvida::CourseProgressTile</name>
    <message>
        <source>Progress </source>
        <translation>进度 </translation>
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
