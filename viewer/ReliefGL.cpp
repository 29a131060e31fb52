#include "ReliefGL.h"

#include "ReliefMath.h"

#include <QOpenGLFunctions_1_1>

#include <cmath>
#include <vector>

namespace relief {
namespace {

// Everything glPushAttrib can save.
constexpr GLbitfield kAllAttribs = 0xFFFFF;

const GLfloat kModelAmbient[] = {0.5f, 0.5f, 0.5f, 1.0f};
const GLfloat kReliefAmbient[] = {0.1745f, 0.01175f, 0.01175f, 1.0f};
const GLfloat kReliefDiffuse[] = {0.7f, 0.7f, 0.7f, 1.0f};
const GLfloat kReliefSpecular[] = {0.9f, 0.9f, 0.9f, 1.0f};
const GLfloat kPlaneDiffuse[] = {0.0f, 0.5f, 0.5f, 0.4f};
const GLfloat kPlaneSpecular[] = {0.9f, 0.9f, 1.0f, 0.5f};
const GLfloat kLight0Position[] = {100.0f, 0.0f, 200.0f, 1.0f};
const GLfloat kLight1Position[] = {-100.0f, 0.0f, 200.0f, 1.0f};
const GLfloat kLight0Diffuse[] = {0.0f, 0.0f, 0.5f, 1.0f};
const GLfloat kLight0Specular[] = {0.0f, 0.0f, 0.9f, 1.0f};
const GLfloat kLight1Diffuse[] = {0.5f, 0.0f, 0.0f, 1.0f};
const GLfloat kLight1Specular[] = {0.9f, 0.0f, 0.0f, 1.0f};
const GLfloat kFogColour[] = {0.5f, 0.5f, 0.5f, 1.0f};

} // namespace

void CompileReliefList(QOpenGLFunctions_1_1 &gl, const QImage &heights, const QImage &image,
                       float heightCentre)
{
    const int w = heights.width();
    const int h = heights.height();
    const int halfW = w / 2;
    const int halfH = h / 2;
    const float step = static_cast<float>(kSampleStep);

    std::vector<const std::uint8_t *> heightRows(static_cast<std::size_t>(h));
    std::vector<const std::uint8_t *> imageRows(static_cast<std::size_t>(h));
    for (int r = 0; r < h; ++r) {
        heightRows[static_cast<std::size_t>(r)] = heights.constScanLine(r);
        imageRows[static_cast<std::size_t>(r)] = image.constScanLine(r);
    }

    const auto vertex = [&](int row, int column, float x, float y) {
        const std::uint8_t *colour = imageRows[static_cast<std::size_t>(row)] + 3 * column;
        gl.glColor4f(colour[2] / 255.0f, colour[1] / 255.0f, colour[0] / 255.0f, 1.0f);
        const int height = PixelHeight(heightRows[static_cast<std::size_t>(row)] + 3 * column);
        gl.glVertex3f(x, y, static_cast<float>(height) - heightCentre);
    };

    gl.glNewList(kReliefList, GL_COMPILE);
    gl.glEnable(GL_LINE_SMOOTH);
    gl.glLineWidth(2.0f);
    for (float tf = 0.0f; tf < h - kSampleStep; tf = std::trunc(tf + step)) {
        const int t = static_cast<int>(tf);
        const float y = static_cast<float>(halfH - 1 - t);
        for (float uf = 0.0f; uf < w - kSampleStep; uf = std::trunc(uf + step)) {
            const int u = static_cast<int>(uf);
            const float x = static_cast<float>(u - halfW);
            gl.glBegin(GL_QUADS);
            vertex(t + 5, u, x, y);
            vertex(t, u, x, y + 5.0f);
            vertex(t, u + 5, x + 5.0f, y + 5.0f);
            vertex(t + 5, u + 5, x + 5.0f, y);
            gl.glEnd();
        }
    }
    gl.glEndList();
}

void CompilePlaneList(QOpenGLFunctions_1_1 &gl, int width, int height)
{
    const float left = static_cast<float>(-(width / 2) - 20);
    const float right = static_cast<float>(width / 2 + 20);
    const float bottom = static_cast<float>(-(height / 2) - 20);
    const float top = static_cast<float>(height / 2 + 20);

    gl.glNewList(kPlaneList, GL_COMPILE);
    gl.glPolygonMode(GL_FRONT, GL_FILL);
    gl.glBegin(GL_QUADS);
    gl.glColor4f(0.0f, 0.5f, 0.5f, 0.4f);
    gl.glVertex3f(left, bottom, 0.0f);
    gl.glVertex3f(left, top, 0.0f);
    gl.glVertex3f(right, top, 0.0f);
    gl.glVertex3f(right, bottom, 0.0f);
    gl.glEnd();
    gl.glEndList();
}

void SetFogParameters(QOpenGLFunctions_1_1 &gl)
{
    gl.glFogi(GL_FOG_MODE, GL_EXP);
    gl.glFogfv(GL_FOG_COLOR, kFogColour);
    gl.glFogf(GL_FOG_DENSITY, 0.01f);
}

void SetLights(QOpenGLFunctions_1_1 &gl, bool on)
{
    gl.glLightfv(GL_LIGHT0, GL_POSITION, kLight0Position);
    gl.glLightfv(GL_LIGHT1, GL_POSITION, kLight1Position);
    gl.glLightfv(GL_LIGHT0, GL_DIFFUSE, kLight0Diffuse);
    gl.glLightfv(GL_LIGHT0, GL_SPECULAR, kLight0Specular);
    gl.glLightfv(GL_LIGHT1, GL_DIFFUSE, kLight1Diffuse);
    gl.glLightfv(GL_LIGHT1, GL_SPECULAR, kLight1Specular);
    if (on) {
        gl.glEnable(GL_LIGHTING);
        gl.glEnable(GL_LIGHT0);
        gl.glEnable(GL_LIGHT1);
        // The zoom scales the modelview, and with it the normals' length: unnormalised they
        // would saturate the light below zoom 1 and dim it above.
        gl.glEnable(GL_NORMALIZE);
    } else {
        // Light 1 stays enabled; it does nothing while lighting is off.
        gl.glDisable(GL_LIGHTING);
        gl.glDisable(GL_LIGHT0);
        gl.glDisable(GL_NORMALIZE);
    }
}

void SetProjection(QOpenGLFunctions_1_1 &gl, int viewportWidth, int viewportHeight, float width, float height)
{
    gl.glViewport(0, 0, viewportWidth, viewportHeight);
    gl.glMatrixMode(GL_PROJECTION);
    gl.glLoadIdentity();
    gl.glOrtho(-width * 0.5, width * 0.5, -height * 0.5, height * 0.5, -1000.0, 1000.0);
    gl.glMatrixMode(GL_MODELVIEW);
}

void DrawScene(QOpenGLFunctions_1_1 &gl, const Scene &scene)
{
    gl.glDepthMask(GL_TRUE);
    gl.glEnable(GL_DEPTH_TEST);
    gl.glEnable(GL_ALPHA_TEST);
    gl.glDepthFunc(GL_LEQUAL);
    gl.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    gl.glEnable(GL_BLEND);

    gl.glLightModelf(GL_LIGHT_MODEL_LOCAL_VIEWER, 0.0f);
    gl.glLightModelf(GL_LIGHT_MODEL_TWO_SIDE, 1.0f);
    gl.glLightModelfv(GL_LIGHT_MODEL_AMBIENT, kModelAmbient);

    gl.glFrontFace(GL_CW);
    gl.glEnable(GL_AUTO_NORMAL);
    gl.glEnable(GL_COLOR_MATERIAL);
    gl.glEnable(GL_ALPHA_TEST);

    gl.glPushMatrix();
    gl.glPushAttrib(kAllAttribs);

    gl.glMaterialfv(GL_FRONT, GL_AMBIENT, kReliefAmbient);
    gl.glMaterialfv(GL_FRONT, GL_DIFFUSE, kReliefDiffuse);
    gl.glMaterialfv(GL_FRONT, GL_SPECULAR, kReliefSpecular);
    gl.glMaterialf(GL_FRONT, GL_SHININESS, 30.0f);

    gl.glPolygonMode(GL_FRONT_AND_BACK, scene.outline ? GL_LINE : GL_FILL);

    // The last rotation given is the first applied: Z spins the relief about its height axis,
    // X then tilts it about the screen's horizontal axis.
    gl.glRotatef(static_cast<float>(scene.angleX), 1.0f, 0.0f, 0.0f);
    gl.glRotatef(static_cast<float>(scene.angleY), 0.0f, 1.0f, 0.0f);
    gl.glRotatef(static_cast<float>(scene.angleZ), 0.0f, 0.0f, 1.0f);
    gl.glScalef(scene.zoom, scene.zoom, scene.zoom);

    gl.glCallList(kReliefList);

    if (scene.planeShown) {
        gl.glPushMatrix();
        gl.glPushAttrib(kAllAttribs);
        gl.glMaterialfv(GL_FRONT, GL_DIFFUSE, kPlaneDiffuse);
        gl.glMaterialfv(GL_FRONT, GL_SPECULAR, kPlaneSpecular);
        gl.glTranslatef(0.0f, 0.0f, scene.planeZ);
        gl.glCallList(kPlaneList);
        gl.glPopAttrib();
        gl.glPopMatrix();
    }

    gl.glDisable(GL_ALPHA_TEST);
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDisable(GL_BLEND);
    gl.glPopAttrib();
    gl.glPopMatrix();
}

} // namespace relief
