/*
 * Draws a single quad that shows either the uploaded frame or a texture handed in from outside.
 * Uploads create the texture controller on first use and lend it to the mesh; while an outside
 * texture is in use they do nothing. The current shader is shared by the camera, the uploads and
 * the mesh, and setShaderOverride switches it for all of them, so camera values and texture flags
 * go to whichever shader is current at the time of the call.
 */
#include "render/PlainRenderController.h"

#include "render/GLFunctions.h"
#include "render/MeshRenderer.h"
#include "render/ShaderInstance.h"
#include "render/TextureController.h"
#include "render/VertexBuffers.h"
#include "render/Viewport.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

PlainRenderController::PlainRenderController(BaseDrawer *d)
{
    // The quad's buffer must be in vertexBuffers when this returns: value(0) below would otherwise
    // be null and the mesh's init would abort.
    init(d);
    auto *mesh = meshes.append(std::make_unique<MeshRenderer>());
    mesh->vertexBuffer = vertexBuffers.value(0);
    ShaderInstance *shader = shaders.append(std::unique_ptr<ShaderInstance>(createShader(1)));
    mesh->shader = shader;
    // Comes after the buffer and the shader are assigned, as the mesh's init requires both.
    mesh->init(drawer);
    buildIndices(mesh, mesh->vertexBuffer);
    currentShader = shader;
}

void PlainRenderController::createVertexBuffers()
{
    vertexBuffers.append(std::make_unique<PlainVertexBuffer>())->buildQuad();
}

void PlainRenderController::buildIndices(MeshRenderer *mesh, SharedVertexBuffer *)
{
    buildQuadStripIndices(mesh->indices);
    mesh->indexCount = int(mesh->indices.size());
}

// The override is borrowed and also stored in the mesh, so its owner must keep it alive until it
// is replaced or restoreShader is called. Null selects the first shader of the strategy's own
// list.
void PlainRenderController::setShaderOverride(ShaderInstance *shader)
{
    shaderOverride = shader;
    currentShader = shader ? shader : shaders.value(0);
    if (!meshes.isEmpty())
        meshes.first()->shader = currentShader;
}

void PlainRenderController::restoreShader()
{
    setShaderOverride(nullptr);
}

void PlainRenderController::drawWithTarget(GLenum target)
{
    if (meshes.isEmpty())
        return;
    auto *f = zd::gl();
    // glIsTexture is false for 0 and for deleted names; the mesh is then drawn with its own
    // textures instead.
    if (f && useSourceTexture && f->glIsTexture(sourceTexture)) {
        f->glActiveTexture(GL_TEXTURE0);
        f->glEnable(target);
        f->glBindTexture(target, sourceTexture);
        TextureController *own = meshes.first()->textureController;
        // Detached for this one draw, because render() would otherwise update and bind the mesh's
        // own textures over the source texture. The pointer is put back straight after.
        meshes.first()->textureController = nullptr;
        meshes.first()->render();
        meshes.first()->textureController = own;
        f->glBindTexture(target, 0);
        return;
    }
    meshes.first()->render();
}

void PlainRenderController::applyCamera()
{
    if (viewport)
        mvpMatrix = viewport->camera.mvp;
    if (!currentShader)
        return;
    // The neutral values, scale 1, zoom 1 and no pan, fill the whole target. The matrix above is
    // taken from the camera even then.
    if (fullFrame || !viewport) {
        currentShader->setAspectScaleShift(1, 1, 1, 0, 0);
        return;
    }
    const ViewportCamera &c = viewport->camera;
    currentShader->setAspectScaleShift(c.scaleX, c.scaleY, c.zoom, c.panX, c.panY);
}

void PlainRenderController::addTextureController()
{
    // Called for every upload, but only the first call builds anything.
    if (!ownTextureControllers.isEmpty())
        return;
    auto *t = ownTextureControllers.append(std::make_unique<VideoTextureController>(drawer));
    t->setCount = 1;
    // ownTextureControllers holds the object; this list and the meshes only borrow it. With one
    // entry, mesh 0 gets the controller and any further mesh gets null.
    textureControllers.clear();
    textureControllers.append(t);
    t->loadImageFromUrl();
    for (int i = 0; i < meshes.size(); ++i)
        meshes.at(i)->textureController = textureControllers.value(i);
}

void PlainRenderController::uploadImage(int, AVFrame *frame, bool rgb)
{
    if (useSourceTexture || !frame)
        return;
    // Must come before first(), which may not be called on an empty list.
    addTextureController();
    TextureController *t = ownTextureControllers.first();
    if (currentShader) {
        currentShader->rgbTexture = rgb ? 1.0f : 0.0f;
        currentShader->nv12 = frame->format == AV_PIX_FMT_NV12 ? 1.0f : 0.0f;
    }
    uploadToTextureController(t, frame, rgb);
}

void PlainRenderController::uploadFrame(int, const DecodedFrame &frame, bool rgb)
{
    if (useSourceTexture)
        return;
    addTextureController();
    TextureController *t = ownTextureControllers.first();
    if (currentShader)
        currentShader->rgbTexture = rgb ? 1.0f : 0.0f;
    // A change of size or colour layout, say from 1920x1080 to 1280x720, is flagged before the
    // upload so that the controller sees it when the new frame arrives.
    if (frame.width != t->frameWidth || frame.height != t->frameHeight || rgb != t->rgb)
        t->resetPending = true;
    t->uploadFrame(frame, rgb);
}
