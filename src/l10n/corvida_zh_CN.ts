<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en_US">
<context>
    <name>corvida::AppQuitFlow</name>
    <message>
        <source>Invalid password.</source>
        <translation>密码无效。</translation>
    </message>
    <message>
        <source>Not logged in.</source>
        <translation>未登录。</translation>
    </message>
    <message>
        <source>Changes that were not synced stay on this device and are sent by a later sync. Quit anyway?</source>
        <translation>未同步的更改会保留在本设备上，并在之后的同步中发送。仍然退出？</translation>
    </message>
    <message>
        <source>Changes that were not synced stay on this device and are sent by a later sync. Log out anyway?</source>
        <translation>未同步的更改会保留在本设备上，并在之后的同步中发送。仍然退出登录？</translation>
    </message>
    <message>
        <source>Quit anyway</source>
        <translation>仍然退出</translation>
    </message>
    <message>
        <source>Log out anyway</source>
        <translation>仍然退出登录</translation>
    </message>
    <message>
        <source>Final sync failed</source>
        <translation>最终同步失败</translation>
    </message>
    <message>
        <source>Could not quit: %1</source>
        <translation>无法退出：%1</translation>
    </message>
    <message>
        <source>Could not logout: %1</source>
        <translation>无法退出登录：%1</translation>
    </message>
    <message>
        <source>Could not quit because the final sync failed.</source>
        <translation>最终同步失败，无法退出。</translation>
    </message>
    <message>
        <source>Could not logout because the final sync failed.</source>
        <translation>最终同步失败，无法退出登录。</translation>
    </message>
    <message>
        <source>Stay</source>
        <translation>留下</translation>
    </message>
    <message>
        <source>The server did not answer in time.</source>
        <translation>服务器未能及时应答。</translation>
    </message>
</context>
<context>
    <name>corvida::SessionSyncHooks</name>
    <message>
        <source>A sync that was already running did not finish in time.</source>
        <translation>正在进行的同步未能及时完成。</translation>
    </message>
    <message>
        <source>The server did not answer in time.</source>
        <translation>服务器未能及时应答。</translation>
    </message>
</context>
<context>
    <name>corvida::AppBar</name>
    <message>
        <source>Back</source>
        <translation>返回</translation>
    </message>
</context>
<context>
    <name>corvida::CloseButton</name>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
</context>
<context>
    <name>corvida::CourseUploadFlow</name>
    <message>
        <source>Course folder is required.</source>
        <translation>需要选择课程文件夹。</translation>
    </message>
    <message>
        <source>Upload failed: </source>
        <translation>上传失败：</translation>
    </message>
    <message>
        <source>Bundle uploaded.</source>
        <translation>课程包已上传。</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Upload Bundle</source>
        <translation>上传课程包</translation>
    </message>
    <message>
        <source>No file changes detected. No upload needed.</source>
        <translation>未检测到文件变化，无需上传。</translation>
    </message>
    <message>
        <source>Upload saved. Waiting for subject-admin approval before the course can be public.</source>
        <translation>上传已保存。课程公开前需等待学科管理员审批。</translation>
    </message>
    <message>
        <source>Upload cancelled by teacher.</source>
        <translation>老师已取消上传。</translation>
    </message>
</context>
<context>
    <name>corvida::TeacherEnrollmentRequestsPage</name>
    <message>
        <source>Enrollment Requests</source>
        <translation>报名申请</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>重试</translation>
    </message>
    <message>
        <source>No pending requests.</source>
        <translation>暂无待处理申请。</translation>
    </message>
    <message>
        <source>Failed to load marketplace: </source>
        <translation>加载市场失败：</translation>
    </message>
    <message>
        <source>Request failed: </source>
        <translation>申请失败：</translation>
    </message>
    <message>
        <source>Request updated.</source>
        <translation>申请已更新。</translation>
    </message>
    <message>
        <source>No message.</source>
        <translation>无留言。</translation>
    </message>
    <message>
        <source>Approve</source>
        <translation>通过</translation>
    </message>
    <message>
        <source>Reject</source>
        <translation>拒绝</translation>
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
    <name>corvida::FirstPartyTransport</name>
    <message>
        <source>The request is too large for the gateway in front of the server (HTTP 413). Ask whoever runs the school&apos;s server to raise the gateway&apos;s upload limit.</source>
        <translation>请求过大，服务器前面的网关（代理）不接受（HTTP 413）。请联系学校服务器的管理员提高网关的上传上限。</translation>
    </message>
    <message>
        <source>The server cannot be reached behind its gateway (HTTP %1). Try again in a moment.</source>
        <translation>无法通过网关连接到服务器（HTTP %1）。请稍后重试。</translation>
    </message>
    <message>
        <source>The server answered HTTP %1.</source>
        <translation>服务器返回了 HTTP %1。</translation>
    </message>
    <message>
        <source>Request to %1 timed out. Retry.</source>
        <translation>连接 %1 的请求超时，请重试。</translation>
    </message>
    <message>
        <source>Secure connection to %1 failed. Check system time, proxy, VPN, or certificate settings and retry.</source>
        <translation>与 %1 的安全连接失败。请检查系统时间、代理、VPN 或证书设置后重试。</translation>
    </message>
    <message>
        <source>Could not contact %1 from this device. Check DNS, proxy, VPN, or firewall settings and retry.</source>
        <translation>本设备无法连接 %1。请检查 DNS、代理、VPN 或防火墙设置后重试。</translation>
    </message>
    <message>
        <source>Could not contact %1. Check network, proxy, VPN, or firewall settings and retry.</source>
        <translation>无法连接 %1。请检查网络、代理、VPN 或防火墙设置后重试。</translation>
    </message>
    <message>
        <source>Request to %1 failed: %2</source>
        <translation>连接 %1 的请求失败：%2</translation>
    </message>
</context>
<context>
    <name>corvida::FirstPartyRequestRunner</name>
    <message>
        <source>The server is busy with many devices at once. Your changes are kept on this device; the next sync sends them, or try again in a few minutes.</source>
        <translation>服务器正同时处理许多设备，暂时繁忙。您的更改已保存在本设备上，下次同步时会发送；也可以几分钟后再试。</translation>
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
    <name>corvida::MarketplacePage</name>
    <message>
        <source>The download was tried %1 times and the connection was cut each time. Nothing was installed or changed.</source>
        <translation>下载共尝试了 %1 次，每次连接都被中断。没有安装或更改任何内容。</translation>
    </message>
    <message>
        <source>%1 result(s)</source>
        <translation>%1 个结果</translation>
    </message>
    <message>
        <source>Search marketplace</source>
        <translation>搜索课程市场</translation>
    </message>
    <message>
        <source>Subject / teacher / description</source>
        <translation>学科 / 老师 / 简介</translation>
    </message>
    <message>
        <source>All grades</source>
        <translation>全部年级</translation>
    </message>
    <message>
        <source>Showing %1-%2 of %3</source>
        <translation>显示第 %1-%2 项，共 %3 项</translation>
    </message>
    <message>
        <source>Page %1 / %2</source>
        <translation>第 %1 / %2 页</translation>
    </message>
    <message>
        <source>Labels: </source>
        <translation>标签：</translation>
    </message>
    <message>
        <source>Download failed: </source>
        <translation>下载失败：</translation>
    </message>
    <message>
        <source>Course downloaded.</source>
        <translation>课程已下载。</translation>
    </message>
    <message>
        <source>Marketplace</source>
        <translation>课程市场</translation>
    </message>
    <message>
        <source>Grade</source>
        <translation>年级</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>清除</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>重试</translation>
    </message>
    <message>
        <source>Failed to load marketplace: </source>
        <translation>加载市场失败：</translation>
    </message>
    <message>
        <source>No courses available.</source>
        <translation>暂无课程。</translation>
    </message>
    <message>
        <source>Teacher: %1</source>
        <translation>老师：%1</translation>
    </message>
    <message>
        <source>Grade: %1</source>
        <translation>年级：%1</translation>
    </message>
    <message>
        <source>Enrolled.</source>
        <translation>已加入。</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>下载中...</translation>
    </message>
    <message>
        <source>Download Course</source>
        <translation>下载课程</translation>
    </message>
    <message>
        <source>No Bundle</source>
        <translation>暂无课程包</translation>
    </message>
    <message>
        <source>Bundle: Not uploaded yet.</source>
        <translation>课程包：尚未上传。</translation>
    </message>
    <message>
        <source>Request Enrollment</source>
        <translation>申请加入</translation>
    </message>
    <message>
        <source>Request pending.</source>
        <translation>申请处理中。</translation>
    </message>
    <message>
        <source>Request rejected.</source>
        <translation>申请被拒绝。</translation>
    </message>
    <message>
        <source>Request enrollment for %1</source>
        <translation>申请加入 %1</translation>
    </message>
    <message>
        <source>Message (optional)</source>
        <translation>留言（可选）</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Request failed: </source>
        <translation>申请失败：</translation>
    </message>
    <message>
        <source>Enrollment request sent.</source>
        <translation>申请已发送。</translation>
    </message>
    <message>
        <source>Not logged in.</source>
        <translation>未登录。</translation>
    </message>
    <message>
        <source>Request quit</source>
        <translation>申请退课</translation>
    </message>
    <message>
        <source>Request quit: %1</source>
        <translation>申请退课：%1</translation>
    </message>
    <message>
        <source>Reason (optional)</source>
        <translation>原因（可选）</translation>
    </message>
    <message>
        <source>Send request</source>
        <translation>发送申请</translation>
    </message>
    <message>
        <source>Quit request failed: </source>
        <translation>退课申请失败：</translation>
    </message>
    <message>
        <source>Quit request sent. Waiting for teacher approval.</source>
        <translation>退课申请已发送，等待老师审批。</translation>
    </message>
</context>
<context>
    <name>corvida::PasswordResetDialog</name>
    <message>
        <source>Reset password</source>
        <translation>重置密码</translation>
    </message>
    <message>
        <source>If you do not see the recovery email, check Spam.</source>
        <translation>如果没看到找回邮件，请去 Spam 查一下。</translation>
    </message>
    <message>
        <source>Recovery Email</source>
        <translation>恢复邮箱</translation>
    </message>
    <message>
        <source>Recovery Code</source>
        <translation>恢复码</translation>
    </message>
    <message>
        <source>New password</source>
        <translation>新密码</translation>
    </message>
    <message>
        <source>Confirm new password</source>
        <translation>确认新密码</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Recovery email is required.</source>
        <translation>需要填写恢复邮箱。</translation>
    </message>
    <message>
        <source>Recovery code is required.</source>
        <translation>需要填写恢复码。</translation>
    </message>
    <message>
        <source>Password is required.</source>
        <translation>需要填写密码。</translation>
    </message>
    <message>
        <source>Passwords do not match.</source>
        <translation>两次密码不一致。</translation>
    </message>
    <message>
        <source>Request failed</source>
        <translation>请求失败</translation>
    </message>
    <message>
        <source>Password reset. Log in with your username and new password.</source>
        <translation>密码已重置。请用用户名和新密码登录。</translation>
    </message>
</context>
<context>
    <name>corvida::RecoveryRequestDialog</name>
    <message>
        <source>Send recovery email</source>
        <translation>发送找回邮件</translation>
    </message>
    <message>
        <source>Enter the recovery email for this account. If it exists, a 6-digit recovery code will be sent.</source>
        <translation>输入这个账号的恢复邮箱。如果该邮箱存在，系统会发送一个 6 位恢复码。</translation>
    </message>
    <message>
        <source>Recovery Email</source>
        <translation>恢复邮箱</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Recovery email is required.</source>
        <translation>需要填写恢复邮箱。</translation>
    </message>
    <message>
        <source>Request failed</source>
        <translation>请求失败</translation>
    </message>
    <message>
        <source>If that recovery email exists, a 6-digit recovery code has been sent. If you do not see it, check Spam.</source>
        <translation>如果该恢复邮箱存在，系统已经发送了 6 位恢复码。如果没看到邮件，请去 Spam 查一下。</translation>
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
<context>
    <name>corvida::FinalSyncDialog</name>
    <message>
        <source>Preparing to quit</source>
        <translation>准备退出</translation>
    </message>
    <message>
        <source>Preparing to log out</source>
        <translation>准备退出登录</translation>
    </message>
    <message>
        <source>Checking study mode with the server...</source>
        <translation>正在向服务器确认学习模式...</translation>
    </message>
    <message>
        <source>Checking the teacher&apos;s password with the server...</source>
        <translation>正在向服务器核对教师密码...</translation>
    </message>
    <message>
        <source>Sync before quit</source>
        <translation>退出前同步</translation>
    </message>
    <message>
        <source>Sync before logout</source>
        <translation>退出登录前同步</translation>
    </message>
    <message>
        <source>Waiting for a sync already running...</source>
        <translation>正在等待进行中的同步...</translation>
    </message>
    <message>
        <source>Syncing local and server changes...</source>
        <translation>正在同步本地与服务器的更改...</translation>
    </message>
</context>
<context>
    <name>corvida::TeacherPinDialog</name>
    <message>
        <source>Teacher Password</source>
        <translation>教师密码</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>密码</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation>确认</translation>
    </message>
</context>
<context>
    <name>corvida::WelcomePage</name>
    <message>
        <source>Waiting for the server...</source>
        <translation>正在等待服务器...</translation>
    </message>
    <message>
        <source>The server is busy. Trying again in %1...</source>
        <translation>服务器繁忙，将在 %1后重试...</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>用户名</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>密码</translation>
    </message>
    <message>
        <source>Recovery Email</source>
        <translation>恢复邮箱</translation>
    </message>
    <message>
        <source>Display Name</source>
        <translation>显示名称</translation>
    </message>
    <message>
        <source>Bio</source>
        <translation>简介</translation>
    </message>
    <message>
        <source>Avatar URL</source>
        <translation>头像链接</translation>
    </message>
    <message>
        <source>Contact</source>
        <translation>联系方式</translation>
    </message>
    <message>
        <source>Corvida</source>
        <translation>科维达</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>登录</translation>
    </message>
    <message>
        <source>Register Teacher</source>
        <translation>注册老师</translation>
    </message>
    <message>
        <source>Register Student</source>
        <translation>注册学生</translation>
    </message>
    <message>
        <source>Recovery email is used for password recovery. It is not shown publicly.</source>
        <translation>恢复邮箱仅用于密码找回，不会公开显示。</translation>
    </message>
    <message>
        <source>Loading...</source>
        <translation>加载中...</translation>
    </message>
    <message>
        <source>Forgot password?</source>
        <translation>忘记密码？</translation>
    </message>
    <message>
        <source>Make contact public</source>
        <translation>公开联系方式</translation>
    </message>
    <message>
        <source>Language updated.</source>
        <translation>语言已更新。</translation>
    </message>
    <message>
        <source>Username is required.</source>
        <translation>需要填写用户名。</translation>
    </message>
    <message>
        <source>Password is required.</source>
        <translation>需要填写密码。</translation>
    </message>
    <message>
        <source>Invalid username or password.</source>
        <translation>用户名或密码无效。</translation>
    </message>
    <message>
        <source>Recovery email is required.</source>
        <translation>需要填写恢复邮箱。</translation>
    </message>
    <message>
        <source>Display name is required.</source>
        <translation>需要填写显示名称。</translation>
    </message>
    <message>
        <source>Registration failed.</source>
        <translation>注册失败。</translation>
    </message>
    <message>
        <source>App version: %1</source>
        <translation>应用版本: %1</translation>
    </message>
    <message>
        <source>Failed to load app version: %1</source>
        <translation>加载应用版本失败：%1</translation>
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
        <source>Take server copy failed: </source>
        <translation>采用服务器副本失败：</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>设置</translation>
    </message>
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
    <message>
        <source>Take Server Copy</source>
        <translation>采用服务器副本</translation>
    </message>
    <message>
        <source>Take This Device Copy</source>
        <translation>采用本设备副本</translation>
    </message>
    <message>
        <source>Cannot request quit: this course is not linked to the server.</source>
        <translation>无法申请退课：此课程未与服务器关联。</translation>
    </message>
    <message>
        <source>Quit request already pending for %1.</source>
        <translation>%1 的退课申请已在处理中。</translation>
    </message>
    <message>
        <source>Cannot request quit: no active server enrollment found for %1.</source>
        <translation>无法申请退课：服务器上没有 %1 的有效选课记录。</translation>
    </message>
    <message>
        <source>Request quit: %1</source>
        <translation>申请退课：%1</translation>
    </message>
    <message>
        <source>Reason (optional)</source>
        <translation>原因（可选）</translation>
    </message>
    <message>
        <source>Send request</source>
        <translation>发送申请</translation>
    </message>
    <message>
        <source>Quit request sent for %1. Waiting for teacher approval.</source>
        <translation>%1 的退课申请已发送，等待老师审批。</translation>
    </message>
</context>
<context>
    <name>corvida::CourseProgressTile</name>
    <message>
        <source>Progress </source>
        <translation>进度 </translation>
    </message>
    <message>
        <source>Sending...</source>
        <translation>发送中...</translation>
    </message>
    <message>
        <source>Quit Pending</source>
        <translation>退课审批中</translation>
    </message>
    <message>
        <source>Request Quit</source>
        <translation>申请退课</translation>
    </message>
</context>
<context>
    <name>corvida::TeacherHomePage</name>
    <message>
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message>
        <source>Enrollment Requests</source>
        <translation>报名申请</translation>
    </message>
    <message>
        <source>Prompts</source>
        <translation>提示词</translation>
    </message>
    <message>
        <source>Teacher: </source>
        <translation>老师：</translation>
    </message>
    <message>
        <source>Marketplace</source>
        <translation>课程市场</translation>
    </message>
    <message>
        <source>Load Course</source>
        <translation>加载课程</translation>
    </message>
    <message>
        <source>Students</source>
        <translation>学生</translation>
    </message>
    <message>
        <source>No students yet.</source>
        <translation>暂无学生。</translation>
    </message>
    <message>
        <source>Course Versions</source>
        <translation>课程版本</translation>
    </message>
    <message>
        <source>No courses yet.</source>
        <translation>暂无课程。</translation>
    </message>
    <message>
        <source>Tree</source>
        <translation>树</translation>
    </message>
    <message>
        <source>Student sessions</source>
        <translation>学生会话</translation>
    </message>
    <message>
        <source>Course deleted.</source>
        <translation>课程已删除。</translation>
    </message>
</context>
<context>
    <name>corvida::CourseTile</name>
    <message>
        <source>Upload Bundle</source>
        <translation>上传课程包</translation>
    </message>
    <message>
        <source>Uploading...</source>
        <translation>上传中...</translation>
    </message>
    <message>
        <source>Reload Course</source>
        <translation>重新加载课程</translation>
    </message>
    <message>
        <source>Delete course</source>
        <translation>删除课程</translation>
    </message>
</context>
<context>
    <name>corvida::CourseVersionPage</name>
    <message>
        <source>Load Course</source>
        <translation>加载课程</translation>
    </message>
    <message>
        <source>Course folder</source>
        <translation>课程文件夹</translation>
    </message>
    <message>
        <source>Select a course folder</source>
        <translation>选择课程文件夹</translation>
    </message>
    <message>
        <source>A course folder holds contents.txt, the outline with one knowledge point per line (&quot;1 Fractions&quot;, &quot;1.1 (Halves)&quot;); a lecture for every knowledge point (1.1_lecture.txt); and, if you like, its questions (1.1_easy.txt, 1.1_medium.txt, 1.1_hard.txt). The format and an example course are in docs/course-folder.md and docs/example-course of the application&apos;s source.</source>
        <translation>课程文件夹包含 contents.txt，即课程大纲，每行一个知识点（“1 分数”、“1.1 (二分之一)”）；每个知识点一个讲义文件（1.1_lecture.txt）；以及可选的练习题（1.1_easy.txt、1.1_medium.txt、1.1_hard.txt）。格式说明和示例课程见应用源代码中的 docs/course-folder.md 和 docs/example-course。</translation>
    </message>
    <message>
        <source>Browse</source>
        <translation>浏览</translation>
    </message>
    <message>
        <source>View Tree</source>
        <translation>查看树</translation>
    </message>
    <message>
        <source>Loading...</source>
        <translation>加载中...</translation>
    </message>
    <message>
        <source>Reload Course</source>
        <translation>重新加载课程</translation>
    </message>
    <message>
        <source>Course: </source>
        <translation>课程：</translation>
    </message>
    <message>
        <source>Select course folder</source>
        <translation>选择课程文件夹</translation>
    </message>
    <message>
        <source>Course folder is required.</source>
        <translation>需要选择课程文件夹。</translation>
    </message>
    <message>
        <source>Course loaded.</source>
        <translation>课程已加载。</translation>
    </message>
    <message>
        <source>Reload course?</source>
        <translation>重新加载课程？</translation>
    </message>
    <message>
        <source>This will replace the existing course data. Override maps student progress by text. Delete removes all student progress.</source>
        <translation>这将替换现有课程数据。覆盖会按文本映射学生进度；删除会清除所有学生进度。</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Override</source>
        <translation>覆盖</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>删除</translation>
    </message>
    <message>
        <source>Delete course data?</source>
        <translation>删除课程数据？</translation>
    </message>
    <message>
        <source>This will delete all student progress for this course. Continue?</source>
        <translation>这将删除该课程的所有学生进度，继续？</translation>
    </message>
    <message>
        <source>Deleted nodes</source>
        <translation>删除的节点</translation>
    </message>
    <message>
        <source>These nodes are missing in the new contents and their progress will be deleted:</source>
        <translation>以下节点在新内容中不存在，将删除其进度：</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Course load failed</source>
        <translation>加载课程失败</translation>
    </message>
</context>
<context>
    <name>corvida::ChatMessageRow</name>
    <message>
        <source>Student</source>
        <translation>学生</translation>
    </message>
    <message>
        <source>Learn</source>
        <translation>学习</translation>
    </message>
    <message>
        <source>Review</source>
        <translation>复习</translation>
    </message>
    <message>
        <source>reply</source>
        <translation>回复</translation>
    </message>
    <message>
        <source>Tutor (%1)</source>
        <translation>导师（%1）</translation>
    </message>
    <message>
        <source>Pause audio</source>
        <translation>暂停语音</translation>
    </message>
    <message>
        <source>Resume audio</source>
        <translation>继续语音</translation>
    </message>
    <message>
        <source>Play audio</source>
        <translation>播放语音</translation>
    </message>
    <message>
        <source>Stop audio</source>
        <translation>停止播放</translation>
    </message>
    <message>
        <source>Edit</source>
        <translation>编辑</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
</context>
<context>
    <name>corvida::ChatMessageList</name>
    <message>
        <source>No messages yet.</source>
        <translation>暂无消息。</translation>
    </message>
</context>
<context>
    <name>corvida::ChatSpeechControls</name>
    <message>
        <source>TTS requires the OpenAI or SiliconFlow API.</source>
        <translation>TTS 需要使用 OpenAI 或 SiliconFlow API。</translation>
    </message>
    <message>
        <source>Resume audio</source>
        <translation>继续语音</translation>
    </message>
    <message>
        <source>Pause audio</source>
        <translation>暂停语音</translation>
    </message>
    <message>
        <source>Stop audio</source>
        <translation>停止播放</translation>
    </message>
    <message>
        <source>Preparing TTS...</source>
        <translation>正在准备 TTS...</translation>
    </message>
</context>
<context>
    <name>corvida::ChatMicButton</name>
    <message>
        <source>STT requires the OpenAI or SiliconFlow API.</source>
        <translation>语音转文字需要 OpenAI 或 SiliconFlow API。</translation>
    </message>
    <message>
        <source>Transcribing...</source>
        <translation>转写中...</translation>
    </message>
    <message>
        <source>Stop recording</source>
        <translation>停止录音</translation>
    </message>
    <message>
        <source>Record voice</source>
        <translation>录音输入</translation>
    </message>
</context>
<context>
    <name>corvida::ChatSessionSpeech</name>
    <message>
        <source>Speech failed. Check TTS logs.</source>
        <translation>语音播放失败，请查看 TTS 日志。</translation>
    </message>
    <message>
        <source>Transcription failed. Check TTS logs.</source>
        <translation>转写失败，请查看 TTS 日志。</translation>
    </message>
    <message>
        <source>Transcription failed. Check TTS logs. (%1)</source>
        <translation>转写失败，请查看 TTS 日志。 (%1)</translation>
    </message>
    <message>
        <source>Microphone permission denied.</source>
        <translation>麦克风权限被拒绝。</translation>
    </message>
    <message>
        <source>Audio conversion failed. Check TTS logs.</source>
        <translation>音频转换失败，请查看 TTS 日志。</translation>
    </message>
</context>
<context>
    <name>corvida::ChatSessionPage</name>
    <message>
        <source>Rename</source>
        <translation>重命名</translation>
    </message>
    <message>
        <source>Edit</source>
        <translation>编辑</translation>
    </message>
    <message>
        <source>Edit failed</source>
        <translation>编辑失败</translation>
    </message>
    <message>
        <source>Refresh failed</source>
        <translation>刷新失败</translation>
    </message>
    <message>
        <source>Rename session</source>
        <translation>重命名会话</translation>
    </message>
    <message>
        <source>Session name</source>
        <translation>会话名称</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>保存</translation>
    </message>
    <message>
        <source>Session %1</source>
        <translation>会话 %1</translation>
    </message>
    <message>
        <source>Your message</source>
        <translation>你的消息</translation>
    </message>
    <message>
        <source>Type here (Enter to send, Shift+Enter for new line)</source>
        <translation>在此输入（回车发送，Shift+回车换行）</translation>
    </message>
    <message>
        <source>Type here (Ctrl/Cmd+Enter to send)</source>
        <translation>在此输入（Ctrl/Cmd+回车发送）</translation>
    </message>
    <message>
        <source>Model</source>
        <translation>模型</translation>
    </message>
    <message>
        <source>Learn</source>
        <translation>学习</translation>
    </message>
    <message>
        <source>Review</source>
        <translation>复习</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>停止</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>发送</translation>
    </message>
    <message>
        <source>Please enter a message before sending.</source>
        <translation>发送前请输入消息。</translation>
    </message>
    <message>
        <source>Message required</source>
        <translation>需要消息</translation>
    </message>
    <message>
        <source>Max tokens too small. Prompt history was truncated.</source>
        <translation>Max tokens 太小，已截断会话历史。</translation>
    </message>
    <message>
        <source>Request failed</source>
        <translation>请求失败</translation>
    </message>
    <message>
        <source>Congratulations. You passed this knowledge point.

Easy correct: %1
Medium correct: %2
Hard correct: %3</source>
        <translation>恭喜，你已通过这个知识点。

简单题答对：%1
中等题答对：%2
困难题答对：%3</translation>
    </message>
    <message>
        <source>Knowledge point passed</source>
        <translation>知识点已通过</translation>
    </message>
</context>
<context>
    <name>corvida::SkillTreePage</name>
    <message>
        <source>Skill Tree</source>
        <translation>技能树</translation>
    </message>
    <message>
        <source>Search nodes</source>
        <translation>搜索节点</translation>
    </message>
    <message>
        <source>Type id or title</source>
        <translation>输入编号或标题</translation>
    </message>
    <message>
        <source>Levels</source>
        <translation>层级</translation>
    </message>
    <message>
        <source>Year</source>
        <translation>年份</translation>
    </message>
    <message>
        <source>All years</source>
        <translation>全部年份</translation>
    </message>
    <message>
        <source>No nodes yet.</source>
        <translation>暂无节点。</translation>
    </message>
    <message>
        <source>Starting the session...</source>
        <translation>正在开始会话...</translation>
    </message>
    <message>
        <source>No matches.</source>
        <translation>无匹配结果。</translation>
    </message>
    <message>
        <source>Unparsed lines: </source>
        <translation>未解析行数：</translation>
    </message>
    <message>
        <source>Show raw</source>
        <translation>显示原文</translation>
    </message>
    <message>
        <source>Hide raw</source>
        <translation>隐藏原文</translation>
    </message>
    <message>
        <source>No assigned student for this course.</source>
        <translation>此课程尚未分配学生。</translation>
    </message>
    <message>
        <source>No sessions yet.</source>
        <translation>暂无会话。</translation>
    </message>
    <message>
        <source>Request failed</source>
        <translation>请求失败</translation>
    </message>
    <message>
        <source>Start new session</source>
        <translation>开始新会话</translation>
    </message>
    <message>
        <source>Session </source>
        <translation>会话 </translation>
    </message>
    <message>
        <source>Start another session?</source>
        <translation>再新建一个会话？</translation>
    </message>
    <message>
        <source>There are already %1 sessions for this knowledge point. Start another one?</source>
        <translation>此知识点已有 %1 个会话，仍要新建一个吗？</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>corvida::SettingsPage</name>
    <message>
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message>
        <source>General</source>
        <translation>常规</translation>
    </message>
    <message>
        <source>APIs</source>
        <translation>API</translation>
    </message>
</context>
<context>
    <name>corvida::GeneralSettingsTab</name>
    <message>
        <source>General</source>
        <translation>常规</translation>
    </message>
    <message>
        <source>Timeout (seconds)</source>
        <translation>超时（秒）</translation>
    </message>
    <message>
        <source>Max tokens</source>
        <translation>最大 tokens</translation>
    </message>
    <message>
        <source>TTS initial delay (seconds)</source>
        <translation>TTS 启动延迟（秒）</translation>
    </message>
    <message>
        <source>TTS text lead (seconds)</source>
        <translation>TTS 文本提前（秒）</translation>
    </message>
    <message>
        <source>Auto-send after STT</source>
        <translation>语音转写后自动发送</translation>
    </message>
    <message>
        <source>Enter to send</source>
        <translation>回车发送</translation>
    </message>
    <message>
        <source>TTS audio save folder</source>
        <translation>TTS 音频保存目录</translation>
    </message>
    <message>
        <source>Log directory</source>
        <translation>日志目录</translation>
    </message>
    <message>
        <source>Browse</source>
        <translation>浏览</translation>
    </message>
    <message>
        <source>LLM log file</source>
        <translation>LLM 日志文件</translation>
    </message>
    <message>
        <source>TTS log file</source>
        <translation>TTS 日志文件</translation>
    </message>
    <message>
        <source>LLM Mode</source>
        <translation>LLM 模式</translation>
    </message>
    <message>
        <source>Live (Record)</source>
        <translation>实时（记录）</translation>
    </message>
    <message>
        <source>Replay</source>
        <translation>回放</translation>
    </message>
    <message>
        <source>Live</source>
        <translation>实时</translation>
    </message>
    <message>
        <source>Save General Settings</source>
        <translation>保存常规设置</translation>
    </message>
    <message>
        <source>View LLM Logs</source>
        <translation>查看 LLM 日志</translation>
    </message>
    <message>
        <source>View TTS Logs</source>
        <translation>查看 TTS 日志</translation>
    </message>
    <message>
        <source>App</source>
        <translation>应用</translation>
    </message>
    <message>
        <source>App version</source>
        <translation>应用版本</translation>
    </message>
    <message>
        <source>Failed to load app version: %1</source>
        <translation>加载应用版本失败：%1</translation>
    </message>
    <message>
        <source>Quit (Teacher Password)</source>
        <translation>退出（教师密码）</translation>
    </message>
    <message>
        <source>Settings saved.</source>
        <translation>设置已保存。</translation>
    </message>
    <message>
        <source>Language updated.</source>
        <translation>语言已更新。</translation>
    </message>
</context>
<context>
    <name>corvida::ApiSettingsTab</name>
    <message>
        <source>APIs</source>
        <translation>API</translation>
    </message>
    <message>
        <source>Provider</source>
        <translation>提供方</translation>
    </message>
    <message>
        <source>Test API key</source>
        <translation>测试 API key</translation>
    </message>
    <message>
        <source>Clear Key</source>
        <translation>清除 Key</translation>
    </message>
    <message>
        <source>API key test failed: %1</source>
        <translation>API key 测试失败：%1</translation>
    </message>
    <message>
        <source>Text model</source>
        <translation>文本模型</translation>
    </message>
    <message>
        <source>Press &quot;Test API key&quot; to load models.</source>
        <translation>点击“测试 API key”加载模型。</translation>
    </message>
    <message>
        <source>TTS model</source>
        <translation>TTS 模型</translation>
    </message>
    <message>
        <source>No TTS models available.</source>
        <translation>暂无 TTS 模型。</translation>
    </message>
    <message>
        <source>STT model</source>
        <translation>STT 模型</translation>
    </message>
    <message>
        <source>No STT models available.</source>
        <translation>暂无 STT 模型。</translation>
    </message>
    <message>
        <source>Save API Config</source>
        <translation>保存 API 配置</translation>
    </message>
    <message>
        <source>Saved API Configs</source>
        <translation>已保存的 API 配置</translation>
    </message>
    <message>
        <source>No saved configs yet.</source>
        <translation>暂无已保存配置。</translation>
    </message>
    <message>
        <source>Key hash: %1</source>
        <translation>Key 哈希：%1</translation>
    </message>
    <message>
        <source>Load</source>
        <translation>加载</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>删除</translation>
    </message>
    <message>
        <source>API key cleared.</source>
        <translation>API Key 已清除。</translation>
    </message>
    <message>
        <source>Config saved.</source>
        <translation>配置已保存。</translation>
    </message>
    <message>
        <source>API key not found for this config.</source>
        <translation>此配置未找到 API Key。</translation>
    </message>
    <message>
        <source>Config deleted.</source>
        <translation>配置已删除。</translation>
    </message>
</context>
<context>
    <name>corvida::AccountSection</name>
    <message>
        <source>Not set</source>
        <translation>未设置</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>密码</translation>
    </message>
    <message>
        <source>Recovery Email</source>
        <translation>恢复邮箱</translation>
    </message>
    <message>
        <source>Current Recovery Email</source>
        <translation>当前恢复邮箱</translation>
    </message>
    <message>
        <source>If you do not see the recovery email, check Spam.</source>
        <translation>如果没看到找回邮件，请去 Spam 查一下。</translation>
    </message>
    <message>
        <source>Change recovery email</source>
        <translation>修改恢复邮箱</translation>
    </message>
    <message>
        <source>Change password</source>
        <translation>修改密码</translation>
    </message>
    <message>
        <source>Change student password</source>
        <translation>修改学生密码</translation>
    </message>
    <message>
        <source>New Recovery Email</source>
        <translation>新的恢复邮箱</translation>
    </message>
    <message>
        <source>Current password</source>
        <translation>当前密码</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation>确认</translation>
    </message>
    <message>
        <source>Recovery email is required.</source>
        <translation>需要填写恢复邮箱。</translation>
    </message>
    <message>
        <source>Current password is required.</source>
        <translation>需要填写当前密码。</translation>
    </message>
    <message>
        <source>Recovery email updated.</source>
        <translation>恢复邮箱已更新。</translation>
    </message>
    <message>
        <source>New password</source>
        <translation>新密码</translation>
    </message>
    <message>
        <source>Confirm new password</source>
        <translation>确认新密码</translation>
    </message>
    <message>
        <source>Passwords do not match.</source>
        <translation>两次密码不一致。</translation>
    </message>
    <message>
        <source>Current password is incorrect.</source>
        <translation>当前密码不正确。</translation>
    </message>
    <message>
        <source>Password updated.</source>
        <translation>密码已更新。</translation>
    </message>
    <message>
        <source>No students yet.</source>
        <translation>暂无学生。</translation>
    </message>
    <message>
        <source>Student</source>
        <translation>学生</translation>
    </message>
    <message>
        <source>New student password</source>
        <translation>学生新密码</translation>
    </message>
    <message>
        <source>Teacher password</source>
        <translation>教师密码</translation>
    </message>
    <message>
        <source>Set remote study control PIN</source>
        <translation>设置远程学习控制 PIN</translation>
    </message>
    <message>
        <source>Remote study control PIN</source>
        <translation>远程学习控制 PIN</translation>
    </message>
    <message>
        <source>New PIN</source>
        <translation>新 PIN</translation>
    </message>
    <message>
        <source>Confirm PIN</source>
        <translation>确认 PIN</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>保存</translation>
    </message>
    <message>
        <source>PINs do not match.</source>
        <translation>两次输入的 PIN 不一致。</translation>
    </message>
    <message>
        <source>Remote study control PIN updated.</source>
        <translation>远程学习控制 PIN 已更新。</translation>
    </message>
</context>
<context>
    <name>corvida::BackupRestoreSection</name>
    <message>
        <source>Take server copy failed: </source>
        <translation>采用服务器副本失败：</translation>
    </message>
    <message>
        <source>If this device shows duplicate courses or sessions after an upgrade, replace the local course/session/progress cache with a fresh server copy.</source>
        <translation>如果升级后本设备出现重复的课程或会话，请用服务器的最新副本替换本地的课程/会话/进度缓存。</translation>
    </message>
    <message>
        <source>Taking Server Copy...</source>
        <translation>正在获取服务器副本...</translation>
    </message>
    <message>
        <source>Reset Local Cache From Server</source>
        <translation>从服务器重置本地缓存</translation>
    </message>
    <message>
        <source>Backup &amp; Restore</source>
        <translation>备份与恢复</translation>
    </message>
    <message>
        <source>Export DB</source>
        <translation>导出 DB</translation>
    </message>
    <message>
        <source>Restore DB</source>
        <translation>恢复 DB</translation>
    </message>
    <message>
        <source>Export database</source>
        <translation>导出数据库</translation>
    </message>
    <message>
        <source>Backup exported.</source>
        <translation>备份已导出。</translation>
    </message>
    <message>
        <source>Backup export failed: %1</source>
        <translation>备份导出失败：%1</translation>
    </message>
    <message>
        <source>Restore database</source>
        <translation>恢复数据库</translation>
    </message>
    <message>
        <source>Restore Database</source>
        <translation>恢复数据库</translation>
    </message>
    <message>
        <source>Restoring will overwrite local data. Continue?</source>
        <translation>恢复将覆盖本地数据，继续？</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Restore</source>
        <translation>恢复</translation>
    </message>
    <message>
        <source>Restore failed: %1</source>
        <translation>恢复失败：%1</translation>
    </message>
    <message>
        <source>Database restored. Restarting...</source>
        <translation>数据库已恢复，正在重启...</translation>
    </message>
</context>
<context>
    <name>CourseTileDialogs</name>
    <message>
        <source>Delete course %1?</source>
        <translation>删除课程 %1？</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>删除</translation>
    </message>
</context>
<context>
    <name>corvida::BundleVersionsPage</name>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>删除</translation>
    </message>
</context>
<context>
    <name>corvida::StudentSessionsPage</name>
    <message>
        <source>Sessions: </source>
        <translation>会话：</translation>
    </message>
    <message>
        <source>No sessions for this student.</source>
        <translation>该学生暂无会话。</translation>
    </message>
    <message>
        <source>Session </source>
        <translation>会话 </translation>
    </message>
    <message>
        <source>Course: </source>
        <translation>课程：</translation>
    </message>
    <message>
        <source>Node: </source>
        <translation>节点：</translation>
    </message>
    <message>
        <source>Started: </source>
        <translation>开始：</translation>
    </message>
    <message>
        <source>Delete session</source>
        <translation>删除会话</translation>
    </message>
    <message>
        <source>Delete session &quot;%1&quot;?</source>
        <translation>删除会话“%1”？</translation>
    </message>
    <message>
        <source>This will remove the session and its messages.</source>
        <translation>这将删除该会话及其消息。</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>删除</translation>
    </message>
    <message>
        <source>Session deleted.</source>
        <translation>会话已删除。</translation>
    </message>
</context>
<context>
    <name>corvida::PromptSettingsPage</name>
    <message>
        <source>Prompt Templates</source>
        <translation>提示词模板</translation>
    </message>
    <message>
        <source>Prompt scope</source>
        <translation>提示词范围</translation>
    </message>
    <message>
        <source>Teacher default</source>
        <translation>老师默认</translation>
    </message>
    <message>
        <source>Learn</source>
        <translation>学习</translation>
    </message>
    <message>
        <source>Review</source>
        <translation>复习</translation>
    </message>
    <message>
        <source>Current: Custom (%1)</source>
        <translation>当前：自定义（%1）</translation>
    </message>
    <message>
        <source>Current: Default</source>
        <translation>当前：默认</translation>
    </message>
    <message>
        <source>Current: Inherited</source>
        <translation>当前：继承上层</translation>
    </message>
    <message>
        <source>Edit</source>
        <translation>编辑</translation>
    </message>
    <message>
        <source>Preview</source>
        <translation>预览</translation>
    </message>
    <message>
        <source>Reset to Parent</source>
        <translation>重置为上层</translation>
    </message>
    <message>
        <source>History</source>
        <translation>历史</translation>
    </message>
    <message>
        <source>No history yet.</source>
        <translation>暂无历史。</translation>
    </message>
    <message>
        <source>Use</source>
        <translation>使用</translation>
    </message>
    <message>
        <source>Edit Prompt (%1)</source>
        <translation>编辑提示词（%1）</translation>
    </message>
    <message>
        <source>Prompt saved.</source>
        <translation>提示词已保存。</translation>
    </message>
    <message>
        <source>Prompt Preview</source>
        <translation>提示词预览</translation>
    </message>
    <message>
        <source>Reset to parent.</source>
        <translation>已重置为上层。</translation>
    </message>
    <message>
        <source>Prompt set active.</source>
        <translation>已设为当前。</translation>
    </message>
</context>
<context>
    <name>corvida::PromptEditorDialog</name>
    <message>
        <source>Missing variables: </source>
        <translation>缺少变量：</translation>
    </message>
    <message>
        <source>Unknown variables: </source>
        <translation>未知变量：</translation>
    </message>
    <message>
        <source>Template</source>
        <translation>模板</translation>
    </message>
    <message>
        <source>Required variables: </source>
        <translation>必需变量：</translation>
    </message>
    <message>
        <source>Allowed variables: </source>
        <translation>允许变量：</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>保存</translation>
    </message>
</context>
<context>
    <name>corvida::StudentPromptProfileSection</name>
    <message>
        <source>Student Prompts</source>
        <translation>学生提示</translation>
    </message>
    <message>
        <source>Structured profile and preferences used to personalize prompts for this scope.</source>
        <translation>用于此范围的结构化学生信息与偏好。</translation>
    </message>
    <message>
        <source>Grade level</source>
        <translation>年级</translation>
    </message>
    <message>
        <source>Reading level</source>
        <translation>阅读水平</translation>
    </message>
    <message>
        <source>Preferred language</source>
        <translation>偏好语言</translation>
    </message>
    <message>
        <source>Interests</source>
        <translation>兴趣</translation>
    </message>
    <message>
        <source>Preferred tone</source>
        <translation>偏好语气</translation>
    </message>
    <message>
        <source>Preferred pace</source>
        <translation>偏好节奏</translation>
    </message>
    <message>
        <source>Preferred format</source>
        <translation>偏好形式</translation>
    </message>
    <message>
        <source>Support notes</source>
        <translation>支持备注</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>保存</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>清除</translation>
    </message>
    <message>
        <source>Last saved: </source>
        <translation>上次保存：</translation>
    </message>
    <message>
        <source>Not saved yet.</source>
        <translation>尚未保存。</translation>
    </message>
    <message>
        <source>Student prompts saved.</source>
        <translation>学生提示已保存。</translation>
    </message>
    <message>
        <source>Student prompts cleared.</source>
        <translation>学生提示已清除。</translation>
    </message>
</context>
<context>
    <name>corvida::StudentPromptPreviewSection</name>
    <message>
        <source>Effective Profile Preview</source>
        <translation>生效资料预览</translation>
    </message>
    <message>
        <source>Failed to load preview: </source>
        <translation>预览加载失败：</translation>
    </message>
    <message>
        <source>Profile</source>
        <translation>资料</translation>
    </message>
    <message>
        <source>Preferences</source>
        <translation>偏好</translation>
    </message>
    <message>
        <source>No profile data.</source>
        <translation>暂无资料。</translation>
    </message>
</context>
<context>
    <name>corvida::LogViewerPage</name>
    <message>
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
    <message>
        <source>Failed to load logs: </source>
        <translation>加载日志失败：</translation>
    </message>
</context>
<context>
    <name>corvida::LlmLogsPage</name>
    <message>
        <source>LLM Logs</source>
        <translation>LLM 日志</translation>
    </message>
    <message>
        <source>No LLM logs yet.</source>
        <translation>暂无 LLM 日志。</translation>
    </message>
    <message>
        <source>Teacher: </source>
        <translation>教师：</translation>
    </message>
    <message>
        <source>Student: </source>
        <translation>学生：</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>未知</translation>
    </message>
    <message>
        <source>None</source>
        <translation>无</translation>
    </message>
    <message>
        <source>ERROR</source>
        <translation>错误</translation>
    </message>
    <message>
        <source>UNKNOWN</source>
        <translation>未知</translation>
    </message>
    <message>
        <source>LLM Call Details</source>
        <translation>LLM 调用详情</translation>
    </message>
    <message>
        <source>Time: </source>
        <translation>时间：</translation>
    </message>
    <message>
        <source>Prompt: </source>
        <translation>提示：</translation>
    </message>
    <message>
        <source>Mode: </source>
        <translation>模式：</translation>
    </message>
    <message>
        <source>Model: </source>
        <translation>模型：</translation>
    </message>
    <message>
        <source>Base URL: </source>
        <translation>Base URL：</translation>
    </message>
    <message>
        <source>Call hash: </source>
        <translation>调用哈希：</translation>
    </message>
    <message>
        <source>KP: </source>
        <translation>知识点：</translation>
    </message>
    <message>
        <source>Action: </source>
        <translation>动作：</translation>
    </message>
</context>
<context>
    <name>corvida::TtsLogsPage</name>
    <message>
        <source>TTS Logs</source>
        <translation>TTS 日志</translation>
    </message>
    <message>
        <source>STT Log Details</source>
        <translation>STT 日志详情</translation>
    </message>
    <message>
        <source>No TTS logs yet.</source>
        <translation>暂无 TTS 日志。</translation>
    </message>
    <message>
        <source>Status: </source>
        <translation>状态：</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>未知</translation>
    </message>
    <message>
        <source>TTS Log Details</source>
        <translation>TTS 日志详情</translation>
    </message>
    <message>
        <source>Time: </source>
        <translation>时间：</translation>
    </message>
    <message>
        <source>Event: </source>
        <translation>事件：</translation>
    </message>
    <message>
        <source>Model: </source>
        <translation>模型：</translation>
    </message>
    <message>
        <source>Voice: </source>
        <translation>声音：</translation>
    </message>
    <message>
        <source>Base URL: </source>
        <translation>Base URL：</translation>
    </message>
    <message>
        <source>Session ID: </source>
        <translation>会话 ID：</translation>
    </message>
    <message>
        <source>Message</source>
        <translation>信息</translation>
    </message>
    <message>
        <source>Text snippet</source>
        <translation>文本片段</translation>
    </message>
</context>
<context>
    <name>corvida::CourseRemovalNotice</name>
    <message>
        <source>This course was removed from this device.</source>
        <translation>此课程已从本设备移除。</translation>
    </message>
    <message>
        <source>Course %1 was removed from this device because your quit request was approved.</source>
        <translation>课程 %1 已从本设备移除，因为你的退课申请已获批准。</translation>
    </message>
    <message>
        <source>Course %1 was removed from this device because it was deleted on the server.</source>
        <translation>课程 %1 已从本设备移除，因为该课程已在服务器上删除。</translation>
    </message>
    <message>
        <source>Course %1 was removed from this device because the server no longer lists it for you.</source>
        <translation>课程 %1 已从本设备移除，因为服务器上已不再为你列出该课程。</translation>
    </message>
    <message>
        <source>%1 %2</source>
        <extracomment>Two sentences in a row: a space between them in English, none in Chinese.</extracomment>
        <translation>%1%2</translation>
    </message>
    <message>
        <source>Its sessions and progress on this device were removed with it.</source>
        <translation>它在本设备上的会话和进度已一并移除。</translation>
    </message>
    <message>
        <source>Course removed</source>
        <translation>课程已移除</translation>
    </message>
    <message>
        <source>You will return to the home page.</source>
        <translation>你将返回主页。</translation>
    </message>
</context>
<context>
    <name>corvida::ErrorBookStrip</name>
    <message>
        <source>Error Book Focus:</source>
        <translation>错题本重点：</translation>
    </message>
</context>
<context>
    <name>corvida::BusyServerWait</name>
    <message>
        <source>1 second</source>
        <translation>1 秒</translation>
    </message>
    <message>
        <source>%1 seconds</source>
        <translation>%1 秒</translation>
    </message>
    <message>
        <source>1 minute</source>
        <translation>1 分钟</translation>
    </message>
    <message>
        <source>%1 minutes</source>
        <translation>%1 分钟</translation>
    </message>
    <message>
        <source>%1 hours</source>
        <translation>%1 小时</translation>
    </message>
    <message>
        <source>Too many attempts. Try again in %1.</source>
        <translation>尝试次数过多，请在 %1后重试。</translation>
    </message>
    <message>
        <source>The server is busy. Try again in %1.</source>
        <translation>服务器繁忙，请在 %1后重试。</translation>
    </message>
</context>
<context>
    <name>corvida::BundleDownload</name>
    <message>
        <source>The connection was cut during the download each of the %1 times it was tried.</source>
        <translation>下载共尝试了 %1 次，每次连接都被中断。</translation>
    </message>
</context>
<context>
    <name>corvida::EnrollmentSync</name>
    <message>
        <source>Downloading course &quot;%1&quot;...</source>
        <translation>正在下载课程“%1”...</translation>
    </message>
    <message>
        <source>The connection was cut; resuming the download of course &quot;%1&quot; where it stopped (try %2 of %3)...</source>
        <translation>连接被中断，正在从中断处继续下载课程“%1”（第 %2 次，共 %3 次）...</translation>
    </message>
    <message>
        <source>The connection was cut; downloading course &quot;%1&quot; again from the start (try %2 of %3)...</source>
        <translation>连接被中断，正在从头重新下载课程“%1”（第 %2 次，共 %3 次）...</translation>
    </message>
    <message>
        <source>Course &quot;%1&quot; could not be downloaded: the connection was cut each of the %2 times the download was tried. The course on this device stays as it was.</source>
        <translation>课程“%1”下载失败：下载共尝试了 %2 次，每次连接都被中断。本设备上的课程保持原样。</translation>
    </message>
</context>
</TS>
