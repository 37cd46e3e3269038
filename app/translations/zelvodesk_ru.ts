<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>HeaderBar</name>
    <message>
        <source>My Zelvo</source>
        <translation>Мои Zelvo</translation>
    </message>
    <message>
        <source>My Gallery</source>
        <translation>Моя галерея</translation>
    </message>
    <message>
        <source>Demos</source>
        <translation>Демо</translation>
    </message>
    <message>
        <source>How to?</source>
        <translation>Как это работает?</translation>
    </message>
    <message>
        <source>About</source>
        <translation>О программе</translation>
    </message>
</context>
</TS>
