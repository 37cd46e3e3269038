<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>AboutItem</name>
    <message>
        <source>About:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Details</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>AboutScreen</name>
    <message>
        <source>ZELVO</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Privacy Policy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Terms of Service</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Warranty</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Third-Party Licenses</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Contact Us</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Download firmware manually from </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>link 1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> or </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>link </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> and select *.zip file.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Camera SN:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Camera BSP:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Camera app version:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IP Address:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>MAC Address:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Requesting update information</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Searching for camera...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>A camera is being updated already.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Updating...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Getting camera status...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update success</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update Camera BSP to </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please check internet connection</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to connect to Zelvo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Camera rebooting...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your camera should be connected via USB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unzipping...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Downloading 0%...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Downloading </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Download firmware error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Success! Please wait while your camera will reboot. Then, select it in the list to connect to WiFi network.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to write image </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>. Make sure the camera is properly connected to computer with USB cable. Click «OK», to try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Writing %1 takes longer than expected. Please keep the camera connected.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please choose a firmware</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>License information:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Link</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please don’t turn off the power of camera, don&apos;t unplug the USB cable!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Download and Update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>or</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select and Update</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>AccountErrorMark</name>
    <message>
        <source>Incorrect password</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>AccountLegalNotice</name>
    <message>
        <source>By continuing I agree to Zelvo Desk </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Terms of Service</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> and </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Privacy Policy</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>AccountRow</name>
    <message>
        <source>Connect to %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 Account:</source>
        <translation type="unfinished"></translation>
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
    <name>AreYouSureScreen</name>
    <message>
        <source>Remove Zelvo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished">Отмена</translation>
    </message>
</context>
<context>
    <name>AudioStreamer</name>
    <message>
        <source>The camera does not answer on its talk connection. Talking is not possible now.</source>
        <translation>Камера не отвечает по каналу разговора. Сейчас разговаривать нельзя.</translation>
    </message>
    <message>
        <source>This camera&apos;s network address is not known. Talking is not possible.</source>
        <translation>Сетевой адрес этой камеры неизвестен. Разговаривать нельзя.</translation>
    </message>
    <message>
        <source>The microphone cannot be opened. Talking is not possible.</source>
        <translation>Не удаётся открыть микрофон. Разговаривать нельзя.</translation>
    </message>
    <message>
        <source>The talk with the camera has ended: the connection was lost.</source>
        <translation>Разговор с камерой прерван: соединение потеряно.</translation>
    </message>
    <message>
        <source>The camera does not accept a talk connection. Talking is not possible now.</source>
        <translation>Камера не принимает соединение для разговора. Сейчас разговаривать нельзя.</translation>
    </message>
</context>
<context>
    <name>CachedImage</name>
    <message>
        <source>No preview</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>CamAlg</name>
    <message>
        <source>The camera sent an answer this program cannot read. Updating the camera may help.</source>
        <translation>Камера прислала ответ, который программа не может прочитать. Может помочь обновление камеры.</translation>
    </message>
</context>
<context>
    <name>CamManager</name>
    <message>
        <source>The camera is still busy with another request. Try again when it has answered.</source>
        <translation>Камера ещё занята другим запросом. Повторите, когда она ответит.</translation>
    </message>
</context>
<context>
    <name>CameraListScreen</name>
    <message>
        <source>Requesting video url...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your camera must be in Home mode</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Searching for camera...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Are you sure you want to delete shared camera?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Removing shared camera...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your camera should be connected via USB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Add Zelvo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Shared Cameras</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>CameraTile</name>
    <message>
        <source>Shared</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Add Zelvo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>unreachable</source>
        <translation>недоступна</translation>
    </message>
    <message>
        <source>online</source>
        <translation>в сети</translation>
    </message>
    <message>
        <source>offline</source>
        <translation>не в сети</translation>
    </message>
    <message>
        <source>%1h</source>
        <translation>%1 ч</translation>
    </message>
    <message>
        <source>Away</source>
        <translation>Не дома</translation>
    </message>
    <message>
        <source>Home</source>
        <translation>Дома</translation>
    </message>
</context>
<context>
    <name>CheckBoxItem</name>
    <message>
        <source>Off</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>On</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>CloudApiManager</name>
    <message>
        <source>The answer of the service is longer than the program accepts</source>
        <translation>Ответ сервиса длиннее, чем принимает программа</translation>
    </message>
    <message>
        <source>Please check your Internet connection</source>
        <translation>Проверьте подключение к Интернету</translation>
    </message>
    <message>
        <source>Unknown error</source>
        <translation>Неизвестная ошибка</translation>
    </message>
    <message>
        <source>Incorrect Username or Password</source>
        <translation>Неверное имя пользователя или пароль</translation>
    </message>
    <message>
        <source>Not enough memory for the answer of the service</source>
        <translation>Недостаточно памяти для ответа сервиса</translation>
    </message>
    <message>
        <source>A name or address you entered is too long for the service</source>
        <translation>Введённое имя или адрес слишком длинные для сервиса</translation>
    </message>
</context>
<context>
    <name>CloudPlanScreen</name>
    <message>
        <source>Enter number</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>720 Limit</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>12 hours minimum</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Calculating costs...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Card number must contain 16 digits</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Expiration date is invalid</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>CVV number must contain 3 digits</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter First Name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter Last Name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Postal Code must contain 5 digits</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>720 hours maximum</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select a plan</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Creating subscription...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Removing subscription...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Get payment data...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your current plan could not be removed, so the new one was not created.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Getting user data...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Getting plans...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Back</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select Plan</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cloud Plans:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>BONUS</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> hours</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> Hours / </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>For each new user, storing the last &lt;b&gt;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> hours&lt;/b&gt; absolutely &lt;b&gt;FREE!&lt;/b&gt; Offer valid for the first month.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Custom :</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select hours what you need</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter Hours</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>One hour more</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>One hour less</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cost</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Don&apos;t worry if you start running out of space. We will delete your oldest unsaved recordings to make room for the new stuff.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Billing Info:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Change</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Card Number</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>CVV/CVC</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>First Name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Last Name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Postal Code</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Remove Plan</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Submit</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Next</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Previous</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>CloudRecordingScreen</name>
    <message>
        <source>Updating storage...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Removing subscription...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Updating cameras list...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Getting user data...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Success</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cloud storage</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>YOUR PLAN IS NOT PAID</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>CLICK SELECT PLAN</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>NO PLAN</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>HOURS OF STORAGE</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>BONUS</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> hours</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select Plan</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Manage Plan</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Remove Plan</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your Storage:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> Hours</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your Cameras:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>One hour more</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>One hour less</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Submit</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ConvertingProgressScreen</name>
    <message>
        <source>A file named </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> already exists. Please choose another name.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Finalize video converting...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Convert video</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File Name:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>20 fps</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>30 fps</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&lt;b&gt;Warning:&lt;/b&gt; requires more time. Please use for post processing.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Keep original file (.ts)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Use accelerometer data</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Convert</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Stop Process</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The 360° video is ready: %1
It is saved in %2 and shown in My Gallery.</source>
        <translation type="unfinished"></translation>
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
    <message>
        <source>Kept beside the file of the same name in the gallery:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>CreateAccountScreen</name>
    <message>
        <source>Create account...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please confirm your email address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please check your Internet connection</source>
        <translation type="unfinished">Проверьте подключение к Интернету</translation>
    </message>
    <message>
        <source>Create Your Zelvo Desk account</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Email:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Confirm:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Create Account</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Already have an account?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Log in.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Passwords do not match</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>CropVideoScreen</name>
    <message>
        <source>File with the same name already exists</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File Name:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished">Отмена</translation>
    </message>
    <message>
        <source>Apply</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The trimmed video is ready: %1
It is saved in %2 and shown in My Gallery.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The name is too long. Please choose a shorter one.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Trim video</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Recording %1%</source>
        <translation>Запись %1%</translation>
    </message>
</context>
<context>
    <name>DescriptionScreen</name>
    <message>
        <source>Facebook supports uploading videos that are up to 1.75GB and 45 minutes long.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Share Video</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Video Title:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter Video Name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Video Description:</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DirectMask</name>
    <message>
        <source>Drag the frame to direct the camera when the video starts</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DownloadManager</name>
    <message>
        <source>Cannot download firmware. Required %1 Mb of free space.</source>
        <translation>Не удаётся загрузить прошивку. Нужно %1 МБ свободного места.</translation>
    </message>
    <message>
        <source>The firmware address is not on the cloud service; nothing was downloaded.</source>
        <translation>Адрес прошивки не относится к облачному сервису; ничего не загружено.</translation>
    </message>
    <message>
        <source>The download was stopped.</source>
        <translation>Загрузка остановлена.</translation>
    </message>
    <message>
        <source>The camera&apos;s firmware version is not known, so no firmware can be checked against it. The firmware was not used.</source>
        <translation>Версия прошивки камеры неизвестна, поэтому прошивку не с чем сравнить. Прошивка не использована.</translation>
    </message>
</context>
<context>
    <name>DownloadUpdateScreen</name>
    <message>
        <source>Download error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Software Update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Stop the download and close</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Installing the update...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>kb/</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>kb</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Stop</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Version %1 is installed. Restart Zelvo Desk to use it.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The update could not be installed.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DynamicstitchSlider</name>
    <message>
        <source>Dynamic</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Hight</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Low</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ExtCamStreamScreen</name>
    <message>
        <source>External camera not found</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Authorization...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Live stream is completed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Can&apos;t open stream from the camera</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Can&apos;t start stream</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Life Stream from Zelvo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Stop stream</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Start stream</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Pause stream</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Live stream is not enabled. Go to your youtube account settings and enable Live streaming</source>
        <translation>Прямые трансляции не включены. Откройте настройки аккаунта YouTube и включите прямые трансляции</translation>
    </message>
</context>
<context>
    <name>Facebook</name>
    <message>
        <source>The platform stopped answering. Please try again.</source>
        <translation>Платформа перестала отвечать. Попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>Cannot open the video file.</source>
        <translation>Не удаётся открыть видеофайл.</translation>
    </message>
    <message>
        <source>The video file is empty.</source>
        <translation>Видеофайл пуст.</translation>
    </message>
    <message>
        <source>Network error: the platform&apos;s address must use https.</source>
        <translation>Ошибка сети: адрес платформы должен использовать https.</translation>
    </message>
    <message>
        <source>Cannot read the video file.</source>
        <translation>Не удаётся прочитать видеофайл.</translation>
    </message>
    <message>
        <source>The platform did not say where the upload stands.</source>
        <translation>Платформа не сообщила, на каком этапе загрузка.</translation>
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
    <message>
        <source>The folder could not be opened: no program on this computer took it. The file is in:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IMG</source>
        <translation>ФОТО</translation>
    </message>
</context>
<context>
    <name>FindCameraScreen</name>
    <message>
        <source>Zelvo Camera</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This camera is already connected to another account
Please remove the Zelvo from the connected account before attempting to connect to the Zelvo.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select the Camera</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Usb Devices Scanning...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>WiFi Devices Scanning...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Rescan</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The camera at %1 joins your account by signing in to the cloud with your e-mail and password. Add it?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Add camera</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Getting camera id...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Generating access code...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No response</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Getting cameras list...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No camera answered on USB or on the network %1 (port %2).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No camera answered on USB.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No camera answered on USB, and this computer has no network to search for cameras: connect it to the camera&apos;s network and rescan.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>FinishUploadScreen</name>
    <message>
        <source>Share Video</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Finish</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>FooterBar</name>
    <message>
        <source>ZELVO</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Buy Zelvo</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>GLItem</name>
    <message>
        <source>Searching for camera...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot write photo. The storage is full.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Network error. Please check internet connection</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to connect to Zelvo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your camera should be connected via USB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Loading...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Loading</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The camera cannot be reached: its video did not start. Check that the camera is on and connected, then try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This file cannot be played: it is not a video this program can open, or it is damaged.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Try again</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>GalleryDropArea</name>
    <message>
        <source>Drop files to attach them to the gallery</source>
        <translation>Перетащите файлы, чтобы добавить их в галерею</translation>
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
    <message>
        <source>Load demo list...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Requesting video url...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Starting restream server...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to connect to Zelvo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Getting user data...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>LogOut</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Software Update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Available the new version of the software. Want to install it now?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Version: &lt;b&gt;%1&lt;/b&gt;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Install</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Later</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cloud recording</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Account</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>HowToScreen</name>
    <message>
        <source>Loading play list...</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>InputCameraUrlForm</name>
    <message>
        <source>Input Camera Ip Form</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Camera address:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Default profile:</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>IrItem</name>
    <message>
        <source>IR:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Auto</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Manual</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>LED</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IR Mode On:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>LUX</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Current:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IR On</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IR Off</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sensitivity</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>LinkRow</name>
    <message>
        <source>Copy the link</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ListOfBroadcastsScreen</name>
    <message>
        <source>Get live stream...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You can&apos;t continue this broadcast. Resolution of the selected broadcast isn&apos;t supported.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select Broadcast</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Start Streaming</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Create New Broadcast</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>LiveStreamManager</name>
    <message>
        <source>This video quality is not available on this computer.</source>
        <translation>Это качество видео недоступно на этом компьютере.</translation>
    </message>
    <message>
        <source>There is no live broadcast to go on with.</source>
        <translation>Нет прямой трансляции, которую можно продолжить.</translation>
    </message>
    <message>
        <source>The video platform answered with a redirect (HTTP %1), which is not followed. Please try again later.</source>
        <translation>Видеоплатформа ответила перенаправлением (HTTP %1), по которому программа не переходит. Попробуйте позже.</translation>
    </message>
    <message>
        <source>The video platform&apos;s certificate could not be verified.</source>
        <translation>Не удалось проверить сертификат видеоплатформы.</translation>
    </message>
    <message>
        <source>The video platform gave no address to stream to.</source>
        <translation>Видеоплатформа не дала адреса для трансляции.</translation>
    </message>
</context>
<context>
    <name>LoginScreen</name>
    <message>
        <source>Log in...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Load demo list...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Checking updates...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please check your Internet connection</source>
        <translation type="unfinished">Проверьте подключение к Интернету</translation>
    </message>
    <message>
        <source>OFFLINE</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Incorrect Username or Password</source>
        <translation type="unfinished">Неверное имя пользователя или пароль</translation>
    </message>
    <message>
        <source>LOGIN</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Email:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Forgot password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Log in</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Do not have an account?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sign up.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Demos</source>
        <translation type="unfinished">Демо</translation>
    </message>
</context>
<context>
    <name>MessageShower</name>
    <message>
        <source>Ok</source>
        <translation type="unfinished">OK</translation>
    </message>
</context>
<context>
    <name>MessageShowerWithCheckButton</name>
    <message>
        <source>Ok</source>
        <translation type="unfinished">OK</translation>
    </message>
</context>
<context>
    <name>MicrophoneItem</name>
    <message>
        <source>Zelvo’s Microphone:</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ModeItem</name>
    <message>
        <source>Selected Mode of Video:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&lt;b&gt;Home:&lt;/b&gt; Allows you to see High-Resolution video over you WiFi connection and capture the most memorable moments.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&lt;b&gt;Away:&lt;/b&gt; The video stream will be sent to cloud and you will be able to access recordings according to the plan you have.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>OrientationItem</name>
    <message>
        <source>Auto</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ceiling</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Table</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Wall, lenses up and down</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Wall, lenses to the sides</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>PackageCheck</name>
    <message>
        <source>No key to check packages is configured, so the package was not used.</source>
        <translation>Ключ для проверки пакетов не настроен, поэтому пакет не использован.</translation>
    </message>
    <message>
        <source>The configured package key is not usable, so the package was not used.</source>
        <translation>Настроенный ключ пакетов непригоден, поэтому пакет не использован.</translation>
    </message>
    <message>
        <source>The package&apos;s signature does not match. The package was not used.</source>
        <translation>Подпись пакета не совпадает. Пакет не использован.</translation>
    </message>
    <message>
        <source>The package cannot be read.</source>
        <translation>Не удаётся прочитать пакет.</translation>
    </message>
    <message>
        <source>The package does not say what it is (its manifest is missing or damaged). The package was not used.</source>
        <translation>Пакет не сообщает, что он содержит (его манифест отсутствует или повреждён). Пакет не использован.</translation>
    </message>
    <message>
        <source>The package is made for another product or camera model. The package was not used.</source>
        <translation>Пакет предназначен для другого продукта или модели камеры. Пакет не использован.</translation>
    </message>
    <message>
        <source>The package&apos;s version is not readable. The package was not used.</source>
        <translation>Версию пакета не удаётся прочитать. Пакет не использован.</translation>
    </message>
    <message>
        <source>The package holds version %1, which is not newer than %2. The package was not used.</source>
        <translation>Пакет содержит версию %1, которая не новее %2. Пакет не использован.</translation>
    </message>
    <message>
        <source>The version in use is not known, so the package cannot be checked against it. The package was not used.</source>
        <translation>Используемая версия неизвестна, поэтому пакет не с чем сравнить. Пакет не использован.</translation>
    </message>
</context>
<context>
    <name>PackageUnpack</name>
    <message>
        <source>A file of the package does not match the package&apos;s manifest. The package was not used.</source>
        <translation>Файл пакета не соответствует манифесту пакета. Пакет не использован.</translation>
    </message>
    <message>
        <source>The package is damaged.</source>
        <translation>Пакет повреждён.</translation>
    </message>
    <message>
        <source>The package cannot be unpacked here.</source>
        <translation>Пакет нельзя распаковать здесь.</translation>
    </message>
    <message>
        <source>There is not enough free space to unpack the package.</source>
        <translation>Недостаточно свободного места для распаковки пакета.</translation>
    </message>
    <message>
        <source>The package is not a readable zip file.</source>
        <translation>Пакет не является читаемым zip-файлом.</translation>
    </message>
    <message>
        <source>The package is empty.</source>
        <translation>Пакет пуст.</translation>
    </message>
    <message>
        <source>The package holds too many files.</source>
        <translation>В пакете слишком много файлов.</translation>
    </message>
    <message>
        <source>The package holds a file outside its own folder and was refused.</source>
        <translation>Пакет содержит файл за пределами своей папки и отклонён.</translation>
    </message>
    <message>
        <source>The package is too large.</source>
        <translation>Пакет слишком большой.</translation>
    </message>
</context>
<context>
    <name>PasswordItem</name>
    <message>
        <source>Access Code: </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Copy the access code</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Make a new access code</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>PlayerControls</name>
    <message>
        <source>Cannot write video. The storage is full.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot write photo. The storage is full.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This file does not exist.</source>
        <translation type="unfinished">Этот файл не существует.</translation>
    </message>
    <message>
        <source>You can crop minimum 7 seconds</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Authorization...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>LIVE</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>GO LIVE</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>MIC</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>RTMP Stream</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Record is too short</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Problem with connection</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Not enough performance</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>In %1 and in My Gallery</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Recording saved</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Snapshot saved</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Previous frame</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Next frame</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Playback speed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Trim to the marked part</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Trim video</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sound off</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sound on</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Talk through the camera</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Take a snapshot</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Stop recording</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Record</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Live stream to YouTube</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Live stream to an RTMP server</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Resume live stream</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Pause live stream</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Share</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Delete file</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Full screen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Pause</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Play</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>A recording lasts at least %1 seconds; it goes on.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>A recording is shared once it is converted to a 360° video.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your OS does not support Hardware Encoding and the YouTube LiveStream will be unavailable.</source>
        <translation>Ваша ОС не поддерживает аппаратное кодирование, поэтому трансляция на YouTube будет недоступна.</translation>
    </message>
    <message>
        <source>We recommend you to update to Windows 10 to use this functionality.</source>
        <translation>Чтобы пользоваться этой функцией, рекомендуем обновиться до Windows 10.</translation>
    </message>
    <message>
        <source>Your OS does not support High-Definition Hardware Encoding and the YouTube LiveStream quality will be limited to 1080p.</source>
        <translation>Ваша ОС не поддерживает аппаратное кодирование высокой чёткости, поэтому качество трансляции на YouTube будет ограничено 1080p.</translation>
    </message>
    <message>
        <source>I got it. Don&apos;t notify me again.</source>
        <translation>Понятно. Больше не напоминать.</translation>
    </message>
    <message>
        <source>%1x</source>
        <translation>%1x</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>This recording is shorter than %1 seconds and cannot be trimmed.</source>
        <translation>Эта запись короче %1 секунд, её нельзя обрезать.</translation>
    </message>
</context>
<context>
    <name>PlayerServiceAnswers</name>
    <message>
        <source>Getting file list...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to connect to Zelvo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed continue stream</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The live stream service did not answer. Please try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your camera should be connected via USB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot open output url.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please check your Internet connection</source>
        <translation type="unfinished">Проверьте подключение к Интернету</translation>
    </message>
    <message>
        <source>Live stream is completed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Live streaming on YouTube
Are you sure that you want interrupt live stream?</source>
        <translation>Трансляция на YouTube
Вы уверены, что хотите прервать трансляцию?</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Да</translation>
    </message>
    <message>
        <source>Are you sure you want to delete %1?</source>
        <translation>Вы уверены, что хотите удалить %1?</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>Удалить</translation>
    </message>
    <message>
        <source>Get list of broadcasts...</source>
        <translation>Получение списка трансляций...</translation>
    </message>
    <message>
        <source>Live stream is not enabled. Go to your youtube account settings and enable Live streaming</source>
        <translation>Прямые трансляции не включены. Откройте настройки аккаунта YouTube и включите прямые трансляции</translation>
    </message>
    <message>
        <source>The recording will be stopped if you will exit</source>
        <translation>Если выйти, запись будет остановлена</translation>
    </message>
    <message>
        <source>Ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Starting live stream...</source>
        <translation>Запуск трансляции...</translation>
    </message>
</context>
<context>
    <name>ProgressUploadScreen</name>
    <message>
        <source>Uploading video on Facebook...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Uploading video on YouTube...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Share Video</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Stop Process</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>QualitySlider</name>
    <message>
        <source>Video Quality:</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>RTMPStreamingScreen</name>
    <message>
        <source>RTMP Streaming</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>RTMP url:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>  Enter RTMP url</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Start Streaming</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ResetCloudPasswordScreen</name>
    <message>
        <source>Change password...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Success</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please check your Internet connection</source>
        <translation type="unfinished">Проверьте подключение к Интернету</translation>
    </message>
    <message>
        <source>Old password:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter your password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>New password:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter new password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Confirm new password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Passwords do not match</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ResetPasswordScreen</name>
    <message>
        <source>Resetting password...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password recovery instruction was sent to your email</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please check your Internet connection</source>
        <translation type="unfinished">Проверьте подключение к Интернету</translation>
    </message>
    <message>
        <source>Password Recovery</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Email:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Send me Email</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SelectPlanItem</name>
    <message>
        <source>Cloud: </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select Plan</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SetWiFiItem</name>
    <message>
        <source>WiFi Connection:</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SettingsAccountScreen</name>
    <message>
        <source>Change password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cloud Recording</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select Plan</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Getting user data...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please choose a path to photos</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please choose a path to videos</source>
        <translation type="unfinished">Выберите видеофайлы</translation>
    </message>
    <message>
        <source>Download error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Back</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Close settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Account settings:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your Account:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Plan:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Edit Plan</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Log Out</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Social accounts:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Facebook Account: </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sign Out</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Google Account: </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Storage settings:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Photos:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Edit</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Videos:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Current version:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Build number:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Converting codec:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Streaming codec:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Software Updates:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Available the new version of the software. Want to install it now?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ver: </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>kb/</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>kb</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Stop</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Install</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connect to</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Version %1 is installed. Restart Zelvo Desk to use it.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The update could not be installed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Installing the update...</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SettingsCameraMenu</name>
    <message>
        <source>Share Camera</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connect via USB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Camera settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Remove</source>
        <translation type="unfinished">Удалить</translation>
    </message>
</context>
<context>
    <name>SettingsCameraScreen</name>
    <message>
        <source>Getting settings of camera...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Camera is not avaible</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Updating cameras list...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please enter a title for the camera.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Saving settings...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>ARE YOU SURE?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Do you want remove your Zelvo </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Removing camera...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Getting system information...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Getting current firmware version...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Getting IR settings of camera...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The camera refused the new access code.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Saving password...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Searching for camera...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your camera should be connected via USB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Getting user data...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Back</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select Plan</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cloud storage</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Camera Settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Zelvo IS NOT AVAILABLE</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Verify that Zelvo has solid green or blue light indicator ON.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Verify that WiFi router has connected to the Internet, and you can access website.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Remove Zelvo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Submit</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ShareCameraSettings</name>
    <message>
        <source>You should set the date in future</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sharing camera...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update settings share camera...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unlink share camera...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Updating cameras list...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>User name:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter Name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Email:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>A new member&apos;s email:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter Email</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Permission:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Record/take snapshot:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Expiration date:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Invite</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Remove</source>
        <translation type="unfinished">Удалить</translation>
    </message>
    <message>
        <source>Apply</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ShareCameraUsers</name>
    <message>
        <source>Users:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Manage</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Add user</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ShareHeader</name>
    <message>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SharePage</name>
    <message>
        <source>Back</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Share Camera</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ShareTextField</name>
    <message>
        <source>“%1” cannot be used here. These characters are refused: %2</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SleepItem</name>
    <message>
        <source>Sleep:</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SnapshotLink</name>
    <message>
        <source>Photo uploaded successfully</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ok</source>
        <translation type="unfinished">OK</translation>
    </message>
    <message>
        <source>Copy the link</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SocialNetworkManager</name>
    <message>
        <source>Signing in to %1 is not set up in this build: its client id (setting &quot;%2&quot;) is empty.</source>
        <translation>Вход в %1 не настроен в этой сборке: идентификатор клиента (параметр «%2») пуст.</translation>
    </message>
    <message>
        <source>Signing in failed: the platform&apos;s address must use https.</source>
        <translation>Не удалось войти: адрес платформы должен использовать https.</translation>
    </message>
    <message>
        <source>Signing in to %1 failed: its certificate could not be verified.</source>
        <translation>Не удалось войти в %1: не удалось проверить его сертификат.</translation>
    </message>
    <message>
        <source>%1 did not answer in time. Please check your internet connection and try again.</source>
        <translation>%1 не ответил вовремя. Проверьте подключение к Интернету и попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>Signing in to %1 failed: its answer was incomplete. Please try again.</source>
        <translation>Не удалось войти в %1: ответ неполный. Попробуйте ещё раз.</translation>
    </message>
</context>
<context>
    <name>SocialSignInScreen</name>
    <message>
        <source>Signing in to %1 continues in your web browser.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sign in there and allow Zelvo Desk access; this window goes on by itself afterwards.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No web browser could be opened. Open this address in your web browser:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished">Отмена</translation>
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
<context>
    <name>SpeakerItem</name>
    <message>
        <source>Zelvo&apos;s Speaker: </source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ThetastitchSlider</name>
    <message>
        <source>Theta</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ThirdPartyLicensesScreen</name>
    <message>
        <source>Third-Party Licenses</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>FFmpeg is used under the GNU Lesser General Public License, version 2.1 or later, as shared libraries of the operating system.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>x264 encodes H.264 video (through FFmpeg and the Encodra library) under the GNU General Public License, version 2 or later, as a shared library of the operating system.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>OpenCV 4 is used under the Apache License, version 2.0.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Exiv2 writes the photo metadata of snapshots under the GNU General Public License, version 2 or later, as a shared library of the operating system.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Protocol Buffers are used under the BSD 3-Clause License.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Qt 5.15 is used under the GNU Lesser General Public License, version 3, as shared libraries of the operating system.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>libcurl is used under the curl license, a permissive MIT-style license.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>OpenSSL 3 is used under the Apache License, version 2.0.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>pugixml is used under the MIT License.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>libzip is used under the BSD 3-Clause License.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TimeLineSecurity</name>
    <message>
        <source>Not found any records</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>More records not found. Playing last recorded fragment.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unknown error</source>
        <translation type="unfinished">Неизвестная ошибка</translation>
    </message>
</context>
<context>
    <name>TitleItem</name>
    <message>
        <source>Camera Title:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>“%1” cannot be used here. These characters are refused: %2</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>UpdateManager</name>
    <message>
        <source>The update address is not on the update service; nothing was downloaded.</source>
        <translation>Адрес обновления не относится к сервису обновлений; ничего не загружено.</translation>
    </message>
    <message>
        <source>The download was stopped.</source>
        <translation>Загрузка остановлена.</translation>
    </message>
    <message>
        <source>The update could not be started.</source>
        <translation>Не удалось запустить обновление.</translation>
    </message>
    <message>
        <source>The update script ended with status %1; version %2 is not installed.</source>
        <translation>Скрипт обновления завершился с кодом %1; версия %2 не установлена.</translation>
    </message>
    <message>
        <source>unknown</source>
        <translation>неизвестным</translation>
    </message>
</context>
<context>
    <name>UploadPhotoScreen</name>
    <message>
        <source>Share Photo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Photo Title:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter Photo Name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Uploading photo...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Stop process</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>UploadVideoManager</name>
    <message>
        <source>The video platform stopped answering. Please try again.</source>
        <translation>Видеоплатформа перестала отвечать. Попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>Cannot open the photo file.</source>
        <translation>Не удаётся открыть файл фото.</translation>
    </message>
</context>
<context>
    <name>VideoEditor</name>
    <message>
        <source>The piece starts after the end of the video. Please choose an earlier start.</source>
        <translation>Фрагмент начинается после конца видео. Выберите более раннее начало.</translation>
    </message>
    <message>
        <source>The video cannot be opened, so nothing was trimmed.</source>
        <translation>Видео не удаётся открыть, поэтому ничего не обрезано.</translation>
    </message>
    <message>
        <source>The piece is shorter than the one-second minimum and was not saved. Please choose a longer piece.</source>
        <translation>Фрагмент короче минимальной одной секунды и не сохранён. Выберите фрагмент длиннее.</translation>
    </message>
</context>
<context>
    <name>WiFiAddChain</name>
    <message>
        <source>Connecting to WiFi...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Saving password...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Getting list of cameras...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Adding camera to cloud...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No response</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Incorrect password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Generating new access code...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Get camera data...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Set camera timezone...</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>WiFiConnectionScreen</name>
    <message>
        <source>Getting WiFi list...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No response</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>WiFiConnectionUSB</name>
    <message>
        <source>Getting WiFi list...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No response</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>WiFiListView</name>
    <message>
        <source>Select Wi-Fi Network</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Rescan</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Other</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>WiFiPasswordForm</name>
    <message>
        <source>Enter Wi-Fi Network</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select Wi-Fi Network</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Network Name:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Network:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Network Name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Change Network</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Show password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connect to Wi-Fi</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>WiFiUsbChain</name>
    <message>
        <source>Connecting to WiFi...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Getting settings of camera...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No response</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Incorrect password</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>YoutubeLiveStreamLink</name>
    <message>
        <source>Live Stream</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ok</source>
        <translation type="unfinished">OK</translation>
    </message>
</context>
<context>
    <name>YoutubePlaylistManager</name>
    <message>
        <source>No how-to playlist is set up in this build (setting &quot;%1&quot;).</source>
        <translation>В этой сборке не настроен плейлист с инструкциями (параметр «%1»).</translation>
    </message>
    <message>
        <source>The how-to videos need a YouTube API key (setting &quot;%1&quot;) or a YouTube sign-in in the settings.</source>
        <translation>Для видеоинструкций нужен ключ API YouTube (параметр «%1») или вход в YouTube в настройках.</translation>
    </message>
</context>
<context>
    <name>YoutubeStreamingScreen</name>
    <message>
        <source>Youtube Streaming</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Streaming Name:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>  Enter Streaming Name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Streaming Description:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Privacy:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Public</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Private</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unlisted</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Start Streaming</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>The link could not be opened: no program on this computer took it.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>zd::devices::PackageFetch</name>
    <message>
        <source>The download cannot be saved.</source>
        <translation>Не удаётся сохранить загрузку.</translation>
    </message>
    <message>
        <source>The package is too large.</source>
        <translation>Пакет слишком большой.</translation>
    </message>
    <message>
        <source>There is not enough free space for the download.</source>
        <translation>Недостаточно свободного места для загрузки.</translation>
    </message>
    <message>
        <source>The download failed. Please check the internet connection.</source>
        <translation>Загрузка не удалась. Проверьте подключение к Интернету.</translation>
    </message>
    <message>
        <source>The download stopped. Please check the internet connection.</source>
        <translation>Загрузка прервалась. Проверьте подключение к Интернету.</translation>
    </message>
</context>
<context>
    <name>zd::sharing::LoopbackSignIn</name>
    <message>
        <source>Signing in to %1 did not come back from the browser in time. Please try again.</source>
        <translation>Вход в %1 не вернулся из браузера вовремя. Попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>Signing in to %1 is not possible: its %2 address must use https.</source>
        <translation>Вход в %1 невозможен: его адрес %2 должен использовать https.</translation>
    </message>
    <message>
        <source>Signing in to %1 needs a port on this computer, and none could be opened.</source>
        <translation>Для входа в %1 нужен порт на этом компьютере, но открыть его не удалось.</translation>
    </message>
    <message>
        <source>This address only takes the sign-in&apos;s way back.</source>
        <translation>Этот адрес принимает только возврат после входа.</translation>
    </message>
    <message>
        <source>Not found.</source>
        <translation>Не найдено.</translation>
    </message>
    <message>
        <source>This sign-in has ended. Please start it again in Zelvo Desk.</source>
        <translation>Этот вход завершён. Начните его заново в Zelvo Desk.</translation>
    </message>
    <message>
        <source>This answer does not belong to the sign-in of Zelvo Desk.</source>
        <translation>Этот ответ не относится к входу в Zelvo Desk.</translation>
    </message>
    <message>
        <source>Signing in to %1 did not complete. You can close this page.</source>
        <translation>Вход в %1 не завершён. Эту страницу можно закрыть.</translation>
    </message>
    <message>
        <source>Signing in to %1 was not allowed in the browser.</source>
        <translation>Вход в %1 не разрешён в браузере.</translation>
    </message>
    <message>
        <source>Signing in to %1 failed in the browser (%2). Please try again.</source>
        <translation>Не удалось войти в %1 в браузере (%2). Попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>The answer holds no authorisation code.</source>
        <translation>В ответе нет кода авторизации.</translation>
    </message>
    <message>
        <source>Signing in to %1 failed: the browser brought back no authorisation code. Please try again.</source>
        <translation>Не удалось войти в %1: браузер не вернул код авторизации. Попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>You are signed in to %1. You can close this page and go back to Zelvo Desk.</source>
        <translation>Вы вошли в %1. Эту страницу можно закрыть и вернуться в Zelvo Desk.</translation>
    </message>
</context>
</TS>
