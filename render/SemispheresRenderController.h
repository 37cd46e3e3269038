#pragma once

#include "render/RenderController.h"
#include "render/SphereVertexBuffer.h"
#include "render/Vertex.h"

#include <QMatrix4x4>
#include <QString>
#include <map>
#include <memory>
#include <vector>

// The two fisheye lens images as two hemispheres of one sphere seen from the
// inside (view type 1). Part i is lens i, a sphere mesh whose texture
// coordinates come from lens record i of the source's profile. While video
// plays it runs the seam corrector once per presented frame set and lets it
// correct the mesh vertices.
class SphereVertexBuffer;
struct RemapLens;

class SemispheresRenderController : public RenderController {
public:
    SemispheresRenderController(BaseDrawer *drawer, bool unwrapMode, bool fineMesh);
    ~SemispheresRenderController() override;

    int partCount() const override { return 2; }
    void updateLensMesh(int part, int frameWidth, int frameHeight) override;
    void setFrames(int part, QVector<AVFrame *> frames, bool rgb) override;
    void setThetaFactor(float factor);
    void stitchFrame(const QVector<AVFrame *> &frames);
    DynamicStitchCorrector2 *corrector() const { return stitchCorrector.get(); }

    // No seam corrector is ever created (the unwrap preview).
    bool suppressStitching = false;
    // Texture sets of each lens (zd::videoTextureSets of the renderer the
    // strategy was made on); taken when a lens's first picture arrives.
    int textureSets = 1;
    // Each lens is drawn only where it shows, opaque triangles without
    // blending, with programs trimmed to the picture layout and settings.
    // Off: both whole meshes through the general programs. The picture is
    // the same either way.
    bool trimmedDrawing = true;
    // Unwrap mode: the lenses are drawn straight into the equirectangular
    // output whose directions `rotation` turns into those of the flat
    // two-lens layout (the unwarp program's rotation), from meshes re-laid
    // over the output when the rotation or the lens meshes change, so no
    // unwarp pass is needed. The output's first row is the picture's top.
    void setOutputRotation(const QMatrix4x4 &rotation);
    bool drawsTurned() const { return m_turned; }
    const QMatrix4x4 &outputRotation() const { return m_outputRotation; }
    // The lens programs also write the luma of the picture through `matrix`
    // (a colour matrix) to colour output 1, for a target with a luma plane
    // attached there; off with a null matrix pointer.
    void setLumaOutput(const QMatrix4x4 *matrix);
    // Whether the last draw wrote the luma output for every lens it drew.
    bool drewLuma() const { return m_drewLuma; }
    bool isUnwrapMode() const { return unwrapMode; }
    // Where the turned picture lands in clip space (identity: the whole
    // target), for showing it in a viewport straight from the lenses.
    void setTurnedPlacement(const QMatrix4x4 &placement) { m_turnedPlacement = placement; }
    // The output grid the turned lenses are laid over.
    static constexpr int kTurnedColumns = 240;
    static constexpr int kTurnedRows = 120;
    // Turned draws go over a grid of this many times fewer columns and rows
    // while set: a small picture (a preview) shows no difference, and a
    // software renderer spends most of such a draw on the grid's triangles.
    // The re-projection's grids stay the full ones.
    static constexpr int kCoarseTurnedStep = 4;
    void setCoarseTurned(bool coarse) { m_coarseTurned = coarse; }
    // The two lenses as the next turned draw samples them (meshes laid,
    // programs set up), for re-projecting the picture without drawing it.
    // False when the programs would draw something else than that describes
    // (program defines, a colour matrix, fewer lenses) or before the
    // lenses are laid. The grids stay valid until the meshes change.
    bool remapLenses(RemapLens out[2]);

    // Whether the last draw of lens `part` went through the trimmed programs.
    bool drewTrimmed(int part) const { return part >= 0 && part < 2 && m_drewTrimmed[part]; }

    // Every strip of a lens mesh, its latitudes scaled by the source's zoom:
    // what this view draws of a lens, and so what a pass that must sample the
    // lens pictures the same way (the seam stripes) draws too.
    static void buildLensIndices(MeshRenderer *mesh, SharedVertexBuffer *buffer, BaseDrawer *drawer);

    // While set, a lens picture goes into its texture only when a draw
    // binds it (VideoTextureController::setUploadOnBind): the unwrap made
    // on the processor reads the decoded pictures themselves.
    void setUploadOnBind(bool on);

protected:
    void buildIndices(MeshRenderer *mesh, SharedVertexBuffer *buffer) override;
    void draw() override;
    void createVertexBuffers() override;
    void createShaders() override;
    void createExtras() override {}
    void applyCamera() override;
    void uploadImage(int part, AVFrame *frame, bool rgb) override;
    void uploadFrame(int part, const DecodedFrame &frame, bool rgb) override;

    void addTextureController();
    // Mesh rebuilds asked for by requestMeshRebuild, for every part with textures.
    void consumeRebuildRequest();
    // Completes lens i's circle geometry for its texture size; the source's
    // profile is replaced by a completed copy, never written in place.
    void completeLensGeometry(int part);

    bool unwrapMode = false;
    bool fineMesh = false;

private:
    // ---- Render thread: trimmed drawing ----
    struct UniformLink {
        GLint from = -1; // location in the general program
        GLint to = -1;   // location in the trimmed one
        GLenum type = 0;
        GLint size = 0;
    };
    struct TrimmedProgram {
        std::unique_ptr<ShaderInstance> program; // null: did not build
        std::vector<UniformLink> links;
    };
    // Lens triangles sorted by what they need: alpha 1 throughout (drawn
    // without blending) or a seam fade (blended); those that cannot show
    // are left out.
    struct LensTriangles {
        IndexList opaque;
        IndexList blended;
    };
    // Trimmed program of the given defines, with the uniforms of `general`
    // copied in; null when it cannot be built.
    ShaderInstance *trimmedProgram(ShaderInstance *general, const QString &defines);
    // Defines for lens `part`'s trimmed programs (without LENS_OPAQUE), or
    // an empty string when the lens must go through its general program.
    QString trimmedDefines(int part, ShaderInstance *general);
    // Sorts lens `part`'s triangles for a seam of the given width; triangles
    // whose angles all lie at or beyond `hiddenFrom` (lens 0 covers them
    // opaquely) are left out. Returns the angle up to which the lens is
    // opaque throughout (for the lens drawn under it); negative on failure.
    float sortTriangles(int part, float blendWidth, float hiddenFrom, LensTriangles *out);
    bool drawTrimmed(int part, const LensTriangles &triangles);

    // ---- Render thread: turned drawing ----
    struct TurnedLens {
        std::unique_ptr<SphereVertexBuffer> buffer;
        std::unique_ptr<MeshRenderer> mesh;
        // The lens vertices and rotation it was laid from.
        std::vector<Vertex> source;
        QMatrix4x4 rotation;
        TurnedLensPlan plan;
        bool built = false;
        // The flat mesh's generation `source` was last found equal to.
        uint64_t sourceGeneration = 0;
    };
    // The lens's mesh as drawn: the turned one in turned drawing (laid again
    // when out of date; null when it cannot be), else the flat one.
    SphereVertexBuffer *lensBuffer(int part);
    MeshRenderer *lensMesh(int part);
    // Lays `turned` (lens `part` over a grid of `columns` x `rows`) again
    // when out of date.
    void refreshTurnedLens(TurnedLens &turned, int part, int columns, int rows);
    TurnedLens *turnedLens(int part);
    // Completes the lens geometry and sets the lens programs up for a draw;
    // returns the profile of the frame.
    ProfilePtr prepareLensPrograms();

    bool m_turned = false;
    QMatrix4x4 m_outputRotation;
    QMatrix4x4 m_turnedPlacement;
    bool m_lumaOutput = false;
    QMatrix4x4 m_lumaMatrix;
    bool m_drewLuma = false;
    TurnedLens m_turnedLens[2];
    // The coarse grids, made the first time a coarse draw asks for them.
    TurnedLens m_coarseLens[2];
    bool m_coarseTurned = false;

    std::map<QString, TrimmedProgram> m_trimmedPrograms;
    // Whether a fragment source exists among the resources, looked up once
    // per file name rather than every frame.
    std::map<QString, bool> m_resourceSourceExists;
    LensTriangles m_triangles[2];
    bool m_drewTrimmed[2] = {false, false};
    std::vector<unsigned> m_cornerStates;
    std::vector<unsigned> m_cornerOutside;
    bool m_uploadOnBind = false;
};
