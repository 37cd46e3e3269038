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
<context>
    <name>AddFileButton</name>
    <message>
        <source>Add files</source>
        <translation>Добавить файлы</translation>
    </message>
</context>
<context>
    <name>CopyProgressScreen</name>
    <message>
        <source>Сopying</source>
        <translation>Копирование</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
</context>
<context>
    <name>FileDelegate</name>
    <message>
        <source>Remove</source>
        <translation>Удалить</translation>
    </message>
    <message>
        <source>Are you sure you want to delete </source>
        <translation>Вы уверены, что хотите удалить </translation>
    </message>
    <message>
        <source>Show in Finder</source>
        <translation>Показать в Finder</translation>
    </message>
    <message>
        <source>Show in Folder</source>
        <translation>Показать в папке</translation>
    </message>
    <message>
        <source>Convert to mp4</source>
        <translation>Конвертировать в mp4</translation>
    </message>
    <message>
        <source>Sharing</source>
        <translation>Поделиться</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>Удалить</translation>
    </message>
</context>
<context>
    <name>GalleryScreen</name>
    <message>
        <source>Today</source>
        <translation>Сегодня</translation>
    </message>
    <message>
        <source>Converted</source>
        <translation>Конвертированные</translation>
    </message>
    <message>
        <source>Raw</source>
        <translation>Исходные</translation>
    </message>
    <message>
        <source>Photos</source>
        <translation>Фото</translation>
    </message>
    <message>
        <source>This file does not exist.</source>
        <translation>Этот файл не существует.</translation>
    </message>
    <message>
        <source>Converting to jpg...</source>
        <translation>Конвертация в jpg...</translation>
    </message>
    <message>
        <source>Cannot convert the snapshot.</source>
        <translation>Не удалось конвертировать снимок.</translation>
    </message>
    <message>
        <source>Please choose a path to videos</source>
        <translation>Выберите видеофайлы</translation>
    </message>
    <message>
        <source>The Gallery is still empty!</source>
        <translation>Галерея пока пуста!</translation>
    </message>
    <message>
        <source>Your Photos and Videos will be here!</source>
        <translation>Здесь будут ваши фото и видео!</translation>
    </message>
    <message>
        <source>Drop files to attach them to the gallery</source>
        <translation>Перетащите файлы, чтобы добавить их в галерею</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Edit gallery</source>
        <translation>Редактировать</translation>
    </message>
    <message>
        <source>Delete selected</source>
        <translation>Удалить выбранные</translation>
    </message>
</context>
<context>
    <name>SortItem</name>
    <message>
        <source>Date Created</source>
        <translation>Дата создания</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Имя</translation>
    </message>
    <message>
        <source>Kind</source>
        <translation>Тип</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Размер</translation>
    </message>
    <message>
        <source>All Files</source>
        <translation>Все файлы</translation>
    </message>
    <message>
        <source>Raw</source>
        <translation>Исходные</translation>
    </message>
    <message>
        <source>Converted</source>
        <translation>Конвертированные</translation>
    </message>
    <message>
        <source>Photo</source>
        <translation>Фото</translation>
    </message>
</context>
</TS>
